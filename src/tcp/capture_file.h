#pragma once
// Replay of a recorded capture file through an ordinary connection sniffer.
#include <memory>
#include <string>

#include "capture/pcap.h"
#include "tcp/connection_sniffer.h"

namespace qz::tcp {

// A sniffer on the capture file `path`. The endpoints are worked out on the test device
// "QZtestDEV" (127.0.0.1 and ::1): wildcard bindings follow the loopback endpoints, specific ones
// are used as they are. The filter is composed for the file's link type and installed.
SnifferResult NewTcpDumpSniffer(const std::string& path, const std::string& bindings, bool supportIPv6,
                                int vlanLevel, int vlanId, bool captureResponses, int subsampling,
                                std::shared_ptr<SynResponseChan> synResponseChan,
                                TcpConnectionHandlerFactory handlerFactory);

// The same set-up on a source already opened on a capture file (or standing in front of one), named
// `name` in log lines: for tools that replay files as the agent does.
SnifferResult NewCaptureFileSniffer(std::unique_ptr<capture::TcpPacketGenerator> source, const std::string& name,
                                    const std::string& bindings, const FilterOptions& filter,
                                    std::shared_ptr<SynResponseChan> synResponseChan,
                                    TcpConnectionHandlerFactory handlerFactory);

}  // namespace qz::tcp
