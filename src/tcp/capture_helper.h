#pragma once
// The capture helper: a separate privileged program ("qz-dump") that captures on "any" with the
// filter the agent composes and writes a libpcap capture stream to its standard output, for an
// agent that may not capture itself. The agent reads the stream through a pipe with an ordinary
// connection sniffer (device "helper"); when the sniffer ends the helper is killed, and when the
// helper ends the agent interrupts itself.
#include <memory>
#include <string>

#include "capture/capture_settings.h"
#include "runtime/result.h"
#include "tcp/connection_sniffer.h"

namespace qz::tcp {

// Starts `helperPath` with: -i any -B <bufferLength in whole MiB> -s <snapLength> -q -p -n -w - -f
// <filter>, waits 2 seconds for the capture header and returns a sniffer of `set` reading the
// helper's output. `bindings`: the comma-separated server endpoints; `settings.device` is filled in
// here ("any" for the filter, "helper" for the sniffer).
SnifferResult NewTcpDumpHelper(const std::string& helperPath, const std::string& bindings,
                               capture::CaptureSettings settings, TcpConnectionHandlerFactory handlerFactory,
                               std::shared_ptr<SnifferSet> set = nullptr);

// Checks the helper file's permissions (following links): with `exact` they must be "r-x------";
// otherwise they may grant no more than "rwxr-xr--" (not writable by group or others, not
// executable by others).
runtime::Error CheckExePermissions(const std::string& path, bool exact);

}  // namespace qz::tcp
