#include "tcp/capture_file.h"

#include <fmt/format.h>

#include "capture/network_devices.h"

namespace qz::tcp {

SnifferResult NewTcpDumpSniffer(const std::string& path, const std::string& bindings, capture::CaptureSettings settings,
                                TcpConnectionHandlerFactory handlerFactory, std::shared_ptr<SnifferSet> set) {
  auto source = capture::OpenFile(path);
  if (!source)
    return {nullptr, runtime::Error(fmt::format("OpenOffline({},nil) failed: {}", path, source.error().text())), false};
  return NewCaptureFileSniffer(std::move(*source), capture::kTestDevice, bindings, std::move(settings),
                               std::move(handlerFactory), std::move(set));
}

SnifferResult NewCaptureFileSniffer(std::unique_ptr<capture::TcpPacketGenerator> source, const std::string& name,
                                    const std::string& bindings, capture::CaptureSettings settings,
                                    TcpConnectionHandlerFactory handlerFactory, std::shared_ptr<SnifferSet> set) {
  settings.device = capture::DenormalizeBindings(bindings, settings.supportIPv6, true, capture::kTestDevice);
  settings.device.Name = name;
  return TcpConnectionSniffer::Setup(std::move(source), settings, std::move(handlerFactory), std::move(set));
}

}  // namespace qz::tcp
