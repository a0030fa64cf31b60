#pragma once
// Replay of a recorded capture file through an ordinary connection sniffer.
#include <memory>
#include <string>

#include "capture/capture_settings.h"
#include "capture/packet_source.h"
#include "tcp/connection_sniffer.h"

namespace qz::tcp {

// A sniffer of `set` on the capture file `path`. The endpoints are worked out on the test device
// "QZtestDEV" (127.0.0.1 and ::1): wildcard bindings follow the loopback endpoints, specific ones
// are used as they are; `settings.device` is filled in here. The filter is composed for the
// file's link type and installed.
SnifferResult NewTcpDumpSniffer(const std::string& path, const std::string& bindings, capture::CaptureSettings settings,
                                TcpConnectionHandlerFactory handlerFactory, std::shared_ptr<SnifferSet> set = nullptr);

// The same set-up on a source already opened on a capture file (or standing in front of one), named
// `name` in log lines: for tools that replay files as the agent does.
SnifferResult NewCaptureFileSniffer(std::unique_ptr<capture::TcpPacketGenerator> source, const std::string& name,
                                    const std::string& bindings, capture::CaptureSettings settings,
                                    TcpConnectionHandlerFactory handlerFactory,
                                    std::shared_ptr<SnifferSet> set = nullptr);

}  // namespace qz::tcp
