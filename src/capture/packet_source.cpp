#include "capture/packet_source.h"

#include "capture/network_devices.h"
#include "capture/pcap.h"

namespace qz::capture {

namespace {

runtime::Result<std::unique_ptr<TcpPacketGenerator>> wrap(runtime::Result<std::unique_ptr<Pcap>> pcap) {
  if (!pcap) return pcap.error();
  return std::unique_ptr<TcpPacketGenerator>(std::make_unique<LibpcapTcpPacketGenerator>(std::move(*pcap)));
}

}  // namespace

runtime::Result<std::unique_ptr<TcpPacketGenerator>> OpenLive(const CaptureSettings& settings) {
  return wrap(
      CustomPcapOpenLive(settings.device.Name, settings.bufferLength, settings.snapLength, false, settings.timeoutMs));
}

runtime::Result<std::unique_ptr<TcpPacketGenerator>> OpenFile(const std::string& path) {
  return wrap(Pcap::OpenOffline(path));
}

runtime::Result<std::unique_ptr<TcpPacketGenerator>> OpenStream(int fd) { return wrap(Pcap::OpenOffline("", fd)); }

}  // namespace qz::capture
