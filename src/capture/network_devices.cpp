#include "capture/network_devices.h"
#include "capture/interface_lists.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "log/log.h"
#include "runtime/strings.h"
#include "runtime/text.h"
#include "sys/bindings.h"
#include "sys/net_namespace.h"

namespace qz::capture {

namespace {

int prefixLength(const sockaddr* mask) {
  if (!mask) return 0;
  const uint8_t* b = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += std::popcount(unsigned(b[i]));
  return bits;
}

std::optional<net::IP> sockaddrIP(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    auto* a = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
    return net::IP::V4(a[0], a[1], a[2], a[3]);
  }
  if (sa->sa_family == AF_INET6) {
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    net::IP ip = net::IP::V6(b);
    if (ip.Is4()) return net::IP::V4(b[12], b[13], b[14], b[15]);
    return ip;
  }
  return std::nullopt;
}

// The device an entry of getifaddrs belongs to. IPv4 addresses come under their label, which for
// a secondary address may differ from the device's name ("eth0:1"); the kernel resolves such a
// label to its device.
std::string deviceName(const char* entryName) {
  char name[IF_NAMESIZE] = {};
  if (unsigned index = ::if_nametoindex(entryName); index != 0 && ::if_indextoname(index, name)) return name;
  std::string_view label(entryName);
  return std::string(label.substr(0, label.find(':')));
}

// The interfaces of the calling thread's network namespace, in index order, each with every
// address of its device (labelled ones included).
runtime::Result<std::vector<OsInterface>> listInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return runtime::Error(fmt::format("getifaddrs: {}", std::strerror(errno)));
  std::vector<OsInterface> out = OsInterfaces(list);
  ::freeifaddrs(list);
  return out;
}

// Runs the enclosing scope in the agent's network namespace.
struct NamespaceScope {
  std::function<void()> release = sys::SetDefaultNetNamespace();
  NamespaceScope() = default;
  NamespaceScope(const NamespaceScope&) = delete;
  ~NamespaceScope() { release(); }
};

std::string flagNames(bool up, bool broadcast, bool loopback, bool p2p, bool multicast, bool running) {
  std::string out;
  auto add = [&](bool set, const char* name) {
    if (set) out += (out.empty() ? "" : "|") + std::string(name);
  };
  add(up, "up");
  add(broadcast, "broadcast");
  add(loopback, "loopback");
  add(p2p, "pointtopoint");
  add(multicast, "multicast");
  add(running, "running");
  return out.empty() ? "0" : out;
}

std::string osFlags(unsigned f) {
  return flagNames(f & IFF_UP, f & IFF_BROADCAST, f & IFF_LOOPBACK, f & IFF_POINTOPOINT, f & IFF_MULTICAST,
                   f & IFF_RUNNING);
}

// Go-style resolution of an endpoint text: "host:port" with the host an address literal (in
// brackets for IPv6) or a name to look up.
runtime::Result<net::TCPAddr> resolveTCPAddr(const std::string& text) {
  auto hp = net::SplitHostAndPort(text);
  if (!hp) return runtime::Error(fmt::format("address {}: invalid address", text));
  if (auto ip = net::IP::Parse(hp->host)) return net::TCPAddr{*ip, hp->port};
  auto resolved = net::GetOrResolveBindStr(text);
  if (resolved.empty()) return runtime::Error(fmt::format("lookup {}: no such host", hp->host));
  auto again = net::SplitHostAndPort(resolved.front());
  auto ip = again ? net::GetIP(again->host) : std::nullopt;
  if (!ip) return runtime::Error(fmt::format("lookup {}: no such host", hp->host));
  return net::TCPAddr{*ip, hp->port};
}

// The addresses of the interface called `name`, as sniffableAddrs_net finds them.
struct NamedInterface {
  bool found = false;
  bool loopback = false;
  runtime::Error err;
  std::vector<std::string> addrs;
};

NamedInterface sniffableAddrs_net(const std::string& name) {
  static std::once_flag notice;
  std::call_once(notice, [] { log::Println("Using net package to list network interfaces"); });
  NamedInterface out;
  auto list = listInterfaces();
  if (!list) {
    out.found = ::if_nametoindex(name.c_str()) != 0;
    out.err = list.error();
    return out;
  }
  for (const auto& iface : *list) {
    if (iface.name != name) continue;
    out.found = true;
    out.loopback = iface.flags & IFF_LOOPBACK;
    out.addrs = iface.addrs;
  }
  return out;
}

}  // namespace

std::vector<OsInterface> OsInterfaces(const ifaddrs* list) {
  std::map<std::string, OsInterface> byName;
  for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_name) continue;
    std::string name = deviceName(ifa->ifa_name);
    auto& iface = byName[name];
    iface.name = name;
    iface.flags = ifa->ifa_flags;
    if (auto ip = sockaddrIP(ifa->ifa_addr))
      iface.addrs.push_back(fmt::format("{}/{}", ip->String(), prefixLength(ifa->ifa_netmask)));
  }
  std::vector<OsInterface> out;
  for (auto& [name, iface] : byName) {
    iface.index = ::if_nametoindex(name.c_str());
    out.push_back(std::move(iface));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const OsInterface& a, const OsInterface& b) { return a.index < b.index; });
  return out;
}

std::vector<std::string> NetworkDevices() {
  NamespaceScope inNamespace;
  return {"any"};
}

Netdevice DenormalizeBindings(const std::string& bindings, bool supportIPv6, bool quiet, const std::string& device) {
  auto info = [quiet](auto&&... args) {
    if (!quiet) log::Println(args...);
  };
  if (!quiet) log::Printf("bindingscsv {} iface {}", bindings, device);
  auto endpoints = runtime::Split(bindings, ',');
  NamespaceScope inNamespace;

  Netdevice dev;
  dev.Name = device;
  std::vector<std::string> addrTexts;
  if (device == kTestDevice) {
    addrTexts = {"127.0.0.1", "::1"};
    if (!quiet) log::Printf("testing device addr: {}", runtime::FormatList(addrTexts));
  } else if (device == "any") {
    auto list = listInterfaces();
    runtime::Error err;
    if (list) {
      for (const auto& iface : *list) addrTexts.insert(addrTexts.end(), iface.addrs.begin(), iface.addrs.end());
      if (addrTexts.empty()) err = runtime::Error("no addresses");
    } else {
      err = list.error();
    }
    if (err) {
      dev.Err = runtime::Error(fmt::format("iface {} error retrieving addresses: {}", device, err.text()));
      if (!quiet) log::Warnln(dev.Err.text());
      return dev;
    }
    if (!quiet) log::Printf("iface {} addresses: {}", device, runtime::FormatList(addrTexts));
  } else {
    auto iface = sniffableAddrs_net(device);
    if (!iface.found) {
      if (!quiet) log::Warnf("no iface matches {}", device);
      return dev;
    }
    if (iface.err) {
      if (!quiet) log::Printf("iface {} err: {}", device, iface.err.text());
    } else if (!iface.addrs.empty()) {
      if (!quiet) log::Printf("iface {} has addr: {}", device, runtime::FormatList(iface.addrs));
    } else if (!quiet) {
      log::Printf("iface {} has no addr", device);
    }
    dev.IsLoopback = iface.loopback;
    addrTexts = iface.addrs;
    if (addrTexts.empty()) return dev;
  }

  // Which families the device carries; unparsable addresses are dropped.
  struct DeviceAddr {
    std::string text;
    net::IP ip;
  };
  std::vector<DeviceAddr> addrs;
  bool v4 = false, v6 = false;
  for (const auto& text : addrTexts) {
    auto ip = net::IP::Parse(text.substr(0, text.find('/')));
    if (!ip) continue;
    if (ip->Is4()) {
      v4 = true;
    } else {
      v6 = true;
      if (ip->IsUnspecified()) v4 = true;
    }
    addrs.push_back({text, *ip});
  }
  if (!v4 && !v6) {
    dev.Err = runtime::Error(fmt::format("iface {} does not support IPv4 nor IPv6", device));
    info(dev.Err.text());
    return dev;
  }

  std::vector<net::TCPAddr> binds;
  for (const auto& text : endpoints) {
    auto resolved = resolveTCPAddr(text);
    if (!resolved) {
      if (!quiet) log::Warnf("Unable to resolve TCP address {}: {}", text, resolved.error().text());
      continue;
    }
    net::TCPAddr addr = *resolved;
    bool asV4;
    if (addr.ip.Is4()) {
      if (!v4) {
        info("ResolveTCPAddr", text, "=>", addr.String(), "(IPv4) -- skipping (iface !IPv4)");
        continue;
      }
      asV4 = true;
      info("ResolveTCPAddr", text, "=>", addr.String(), "(IPv4)");
    } else if (supportIPv6 && v6) {
      asV4 = false;
      info("ResolveTCPAddr", text, "=>", addr.String(), "(IPv6)");
    } else if (addr.ip.IsUnspecified()) {
      net::TCPAddr any4{net::IP::V4(0, 0, 0, 0), addr.port};
      info("ResolveTCPAddr", text, "=>", addr.String(), "(IPv6) =>", any4.String(), "(IPv4)");
      addr = any4;
      asV4 = true;
    } else {
      info("ResolveTCPAddr", text, "=>", addr.String(), "(IPv6) -- skipping (specific IPv6)");
      continue;
    }

    if (!addr.ip.IsUnspecified()) {
      if (!quiet) log::Debugf("ip {} ({})", addr.ip.String(), asV4 ? "IPv4" : "IPv6");
      // Kept all the same: the address may come later, and the watchdog notices when it does.
      const bool carried = device == kTestDevice || std::any_of(addrs.begin(), addrs.end(),
                                                                [&](const DeviceAddr& a) { return a.ip == addr.ip; });
      if (!quiet && !carried)
        log::Warnf("binding {}: iface {} does not carry the address {}; nothing to capture there until it does", text,
                   device, addr.ip.String());
      binds.push_back(addr);
      continue;
    }
    if (!quiet) log::Debugln("tcpAddr IP IsUnspecified");
    for (const auto& a : addrs) {
      if (a.ip.Is4()) {
        if (!quiet) log::Debugln("if", a.text, "ip", a.ip.String(), "(IPv4)");
        binds.push_back({a.ip, addr.port});
      } else if (asV4) {
        if (!quiet) log::Debugln("if", a.text, "ip", a.ip.String(), "(IPv6) -- skipping (bind is IPv4)");
      } else {
        if (!quiet) log::Debugln("if", a.text, "ip", a.ip.String(), "(IPv6)");
        binds.push_back({a.ip, addr.port});
      }
    }
  }

  std::vector<std::pair<std::string, net::TCPAddr>> byText;
  for (const auto& b : binds) byText.emplace_back(b.String(), b);
  std::sort(byText.begin(), byText.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  byText.erase(
      std::unique(byText.begin(), byText.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
      byText.end());
  for (const auto& [text, b] : byText) {
    if (!quiet) log::Printf("Bind: {} ({})", text, b.ip.Is4() ? "IPv4" : "IPv6");
    dev.Binds.push_back(b);
  }
  return dev;
}

std::vector<Netdevice> GetCaptureDevices(const std::string& device, const std::string& bindings, bool supportIPv6,
                                         bool quiet) {
  logInterfacesInfo();
  std::vector<std::string> names = device.empty() ? NetworkDevices() : std::vector<std::string>{device};
  std::vector<Netdevice> out;
  for (const auto& name : names) {
    auto dev = DenormalizeBindings(bindings, supportIPv6, quiet, name);
    if (!dev.Err) out.push_back(std::move(dev));
  }
  return out;
}

std::vector<net::IP> SniffableDeviceIPs(const std::string& pattern, bool supportIPv6) {
  std::vector<net::IP> out;
  RE2 re(pattern, RE2::Quiet);
  if (!re.ok()) return out;
  runtime::Result<std::vector<OsInterface>> list = runtime::Error("not listed");
  {
    NamespaceScope inNamespace;
    list = listInterfaces();
  }
  if (!list) return out;
  for (const auto& iface : *list) {
    if (!RE2::PartialMatch(iface.name, re)) continue;
    for (const auto& text : iface.addrs) {
      auto ip = net::IP::Parse(text.substr(0, text.find('/')));
      if (!ip || (!ip->Is4() && !supportIPv6) || !ip->IsGlobalUnicast()) continue;
      if (ip->Is4()) *ip = net::IP::V4(ip->To4()[0], ip->To4()[1], ip->To4()[2], ip->To4()[3]);
      if (std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
    }
  }
  return out;
}

std::vector<std::string> parseIfaceBinding(const std::string& text, bool supportIPv6) {
  std::vector<std::string> result;
  bool invalid = false;
  for (const auto& item : runtime::Split(text, ',')) {
    size_t colon = item.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == item.size()) {
      invalid = true;
      continue;
    }
    std::string pattern(runtime::TrimSpace(std::string_view(item).substr(0, colon)));
    std::string portText(runtime::TrimSpace(std::string_view(item).substr(colon + 1)));
    bool digits =
        !portText.empty() && portText.size() <= 5 && portText.find_first_not_of("0123456789") == std::string::npos;
    int port = digits ? std::stoi(portText) : 0;
    if (pattern.empty() || port < 1 || port > 65534) {
      invalid = true;
      continue;
    }
    for (const auto& ip : SniffableDeviceIPs(pattern, supportIPv6)) {
      std::string addr = ip.String();
      std::string bind =
          addr.find(':') == std::string::npos ? fmt::format("{}:{}", addr, port) : fmt::format("[{}]:{}", addr, port);
      if (std::find(result.begin(), result.end(), bind) == result.end()) result.push_back(bind);
    }
  }
  if (invalid)
    log::Warnf("parseIfaceBinding: invalid interface/port in {}; result={}", runtime::Quote(text),
               runtime::FormatList(result));
  else log::Printf("parseIfaceBinding: {} -> {}", runtime::Quote(text), runtime::FormatList(result));
  return result;
}

std::string computeCurrentBindings(const std::vector<std::string>& devices, const std::string& bindings,
                                   bool supportIPv6) {
  std::vector<std::string> names = devices;
  if (names.empty()) {
    names = NetworkDevices();
    std::sort(names.begin(), names.end());
  }
  auto parsed = sys::ParseBindings(bindings, true);
  if (!parsed) return "";
  std::string joined;
  for (const auto& b : parsed->bind) joined += (joined.empty() ? "" : ",") + b;
  std::string out;
  for (const auto& name : names) {
    auto dev = DenormalizeBindings(joined, supportIPv6, true, name);
    if (dev.Binds.empty()) continue;
    out += name + "-";
    for (const auto& b : dev.Binds) out += b.String() + "-";
  }
  return out;
}

void logInterfacesInfo() {
  static std::once_flag once;
  std::call_once(once, [] {
    NamespaceScope inNamespace;
    auto pcapDevs = FindAllDevs();
    if (!pcapDevs) {
      log::Warnf("IFlist/pcap: cannot list network interfaces: {}", pcapDevs.error().text());
    } else if (pcapDevs->empty()) {
      log::Warnln("IFlist/pcap: no network interfaces detected");
    } else {
      std::string line = "IFlist/pcap:";
      for (const auto& dev : *pcapDevs) {
        std::vector<std::string> addrs;
        for (const auto& a : dev.Addresses) {
          std::array<uint8_t, 16> b{};
          std::copy(a.begin(), a.end(), b.begin());
          addrs.push_back(a.size() == 4 ? net::IP::V4(a[0], a[1], a[2], a[3]).String() : net::IP::V6(b).String());
        }
        unsigned f = dev.Flags;
        line += fmt::format(" <Iface: {} Flags: {} Addrs: {}>", dev.Name,
                            flagNames(f & Interface::kFlagUp, false, f & Interface::kFlagLoopback, false, false, false),
                            runtime::FormatList(addrs));
      }
      log::Println(line);
    }
    auto osDevs = listInterfaces();
    if (!osDevs) {
      log::Warnf("IFlist/net: cannot list network interfaces: {}", osDevs.error().text());
    } else if (osDevs->empty()) {
      log::Warnln("IFlist/net: no network interfaces detected");
    } else {
      std::string line = "IFlist/net:";
      for (const auto& iface : *osDevs)
        line += fmt::format(" <Iface: {} Flags: {} Addrs: {}>", iface.name, osFlags(iface.flags),
                            runtime::FormatList(iface.addrs));
      log::Println(line);
    }
  });
}

runtime::Result<std::unique_ptr<Pcap>> CustomPcapOpenLive(const std::string& device, int bufferSize, int snaplen,
                                                          bool promisc, int timeoutMs) {
  NamespaceScope inNamespace;

  auto created = Pcap::Create(device);
  if (!created) {
    log::Warnln("Create failed:", created.error().text());
    return created.error();
  }
  std::unique_ptr<Pcap> p = std::move(*created);
  auto fail = [&](const char* label, const runtime::Error& err) -> runtime::Result<std::unique_ptr<Pcap>> {
    log::Warnln(label, err.text());
    p->Close();
    return err;
  };
  if (auto err = p->SetBufferSize(bufferSize)) return fail("SetBufferSize failed:", err);
  if (auto err = p->SetSnaplen(snaplen)) return fail("SetSnaplen failed:", err);
  if (promisc) {
    if (auto err = p->SetPromisc(true)) log::Println("Cannot set promiscuous mode");
  }
  if (auto err = p->SetTimeout(std::max(timeoutMs, 10))) return fail("SetTimeout failed:", err);
  if (auto err = p->Activate()) return fail("Activate failed:", err);
  return p;
}

}  // namespace qz::capture
