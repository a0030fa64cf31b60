#pragma once
// Capture devices and the server endpoints to capture on each: the binding's wildcard addresses
// expanded into a device's own addresses, IPv4/IPv6 matched against what the device carries,
// extra endpoints from interface patterns, the endpoint signature the watchdog compares, and live
// devices opened with the agent's capture settings. Every device, address or capture operation
// runs in the agent's network namespace (sys/net_namespace.h).
#include <memory>
#include <string>
#include <vector>

#include "capture/capture_settings.h"
#include "capture/pcap.h"
#include "net/endpoint.h"
#include "runtime/result.h"

namespace qz::capture {

// The test device: addresses 127.0.0.1 and ::1, not a loopback.
inline constexpr const char* kTestDevice = "QZtestDEV";

// The devices to capture on when none is configured: "any".
std::vector<std::string> NetworkDevices();

// The endpoints of `bindings` (comma-separated normal-form endpoints) that can be seen on
// `device`. `quiet` writes no log lines.
Netdevice DenormalizeBindings(const std::string& bindings, bool supportIPv6, bool quiet, const std::string& device);

// DenormalizeBindings for `device`, or for each of NetworkDevices() when it is empty, leaving out
// devices with an error. Logs the interface lists once per process.
std::vector<Netdevice> GetCaptureDevices(const std::string& device, const std::string& bindings, bool supportIPv6,
                                         bool quiet);

// The global unicast addresses (IPv6 only with `supportIPv6`) of the interfaces whose names match
// `pattern` (a regular expression, searched unanchored), each once, in interface order.
std::vector<net::IP> SniffableDeviceIPs(const std::string& pattern, bool supportIPv6);

// Endpoint texts from "pattern:port,..." items (ports 1 to 65534): each sniffable address of the
// matching interfaces with the port, each once.
std::vector<std::string> parseIfaceBinding(const std::string& text, bool supportIPv6);

// A one-line signature of the current endpoints per device ("any-10.0.0.5:9200-127.0.0.1:9200-"),
// for `devices` or NetworkDevices() sorted; empty when `bindings` does not parse.
std::string computeCurrentBindings(const std::vector<std::string>& devices, const std::string& bindings,
                                   bool supportIPv6);

// Logs libpcap's and the operating system's interface lists (once per process).
void logInterfacesInfo();

// Opens a live device in the agent's network namespace: buffer size, snapshot length, promiscuous
// mode when asked (a failure there only logs), read time-out of at least 10 ms, activation. The
// first failing step is logged and returned, and the handle closed.
runtime::Result<std::unique_ptr<Pcap>> CustomPcapOpenLive(const std::string& device, int bufferSize, int snaplen,
                                                          bool promisc, int timeoutMs);

}  // namespace qz::capture
