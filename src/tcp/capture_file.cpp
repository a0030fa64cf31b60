#include "tcp/capture_file.h"

#include <fmt/format.h>

#include "capture/network_devices.h"

namespace qz::tcp {

SnifferResult NewTcpDumpSniffer(const std::string& path, const std::string& bindings, bool supportIPv6,
                                int vlanLevel, int vlanId, bool captureResponses, int subsampling,
                                std::shared_ptr<SynResponseChan> synResponseChan,
                                TcpConnectionHandlerFactory handlerFactory) {
  auto pcap = capture::Pcap::OpenOffline(path);
  if (!pcap)
    return {nullptr, runtime::Error(fmt::format("OpenOffline({},nil) failed: {}", path, pcap.error().text())), false};
  FilterOptions filter;
  filter.supportIPv6 = supportIPv6;
  filter.vlanLevel = vlanLevel;
  filter.vlanId = vlanId;
  filter.subsampling = subsampling;
  filter.captureResponses = captureResponses;
  return NewCaptureFileSniffer(std::make_unique<capture::LibpcapTcpPacketGenerator>(std::move(*pcap)),
                               capture::kTestDevice, bindings, filter, std::move(synResponseChan),
                               std::move(handlerFactory));
}

SnifferResult NewCaptureFileSniffer(std::unique_ptr<capture::TcpPacketGenerator> source, const std::string& name,
                                    const std::string& bindings, const FilterOptions& filter,
                                    std::shared_ptr<SynResponseChan> synResponseChan,
                                    TcpConnectionHandlerFactory handlerFactory) {
  auto dev = capture::DenormalizeBindings(bindings, filter.supportIPv6, true, capture::kTestDevice);
  return TcpConnectionSniffer::Setup(std::move(source), name, dev.Binds, dev.IsLoopback, dev.Err, filter,
                                     std::move(synResponseChan), std::move(handlerFactory));
}

}  // namespace qz::tcp
