// What the host tells the agent about itself. Input: one byte choosing the source, then its data:
// 0 a process status file (the "CapEff:" line decides whether raw sockets are allowed), 1 two kernel
// release texts, 2 the operating system's interface list (getifaddrs records: names with labels,
// addresses and masks of any family), 3 libpcap's device list. Checks, besides memory safety, the
// parsers against a plain reading of the same data.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "capture/interface_lists.h"
#include "log/log.h"
#include "net/endpoint.h"
#include "sys/privileges.h"
#include "sys/version.h"

namespace {

using namespace qz;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t u8() { return n ? (--n, *p++) : 0; }
  std::string bytes(size_t want) {
    want = std::min(want, n);
    std::string s(reinterpret_cast<const char*>(p), want);
    p += want;
    n -= want;
    return s;
  }
};

// The "CapEff:" rule read plainly: the first such line whose value is hexadecimal decides.
bool expectedRawSockets(std::string_view text) {
  while (!text.empty()) {
    std::string_view line = text.substr(0, text.find('\n'));
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    if (!line.starts_with("CapEff:")) continue;
    std::string_view v = line.substr(7);
    while (!v.empty() && std::strchr(" \t\r\n\v\f", v.front())) v.remove_prefix(1);
    while (!v.empty() && std::strchr(" \t\r\n\v\f", v.back())) v.remove_suffix(1);
    if (v.size() % 2 || v.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) continue;
    if (v.size() < 4) return false;
    // Most significant byte first: bit 13 is 0x20 of the second-to-last byte.
    auto nibble = [](char x) { return x <= '9' ? x - '0' : (x | 0x20) - 'a' + 10; };
    int byte = nibble(v[v.size() - 4]) << 4 | nibble(v[v.size() - 3]);
    return byte & 0x20;
  }
  return false;
}

void statusFile(std::string_view text) {
  // The status file's lines are short; longer ones would be read in pieces.
  size_t longest = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = std::min(text.find('\n', at), text.size());
    longest = std::max(longest, end - at);
    at = end + 1;
  }
  int fd = ::memfd_create("status", MFD_CLOEXEC);
  check(fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size()));
  bool granted = sys::StatusGrantsRawSockets("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  if (longest < 2000 && text.find('\0') == std::string_view::npos) check(granted == expectedRawSockets(text));
}

void kernelVersions(const std::string& a, const std::string& b) {
  for (const std::string& text : {a, b}) {
    auto v = sys::NewGeneric(text);
    if (!v) {
      check(v.error().text().rfind("invalid version string '", 0) == 0);
      continue;
    }
    // Three numbers up to 9999, read back as themselves, in a fixed-width padded form.
    auto again = sys::NewGeneric(*v);
    check(again && *again == *v);
    check(sys::Padded(*v).size() == 14);
  }
  check(sys::Compare(a, a) == 0);
  check(sys::Compare(a, b) == -sys::Compare(b, a));
  int width = int(a.size() % 12) - 2;
  (void)sys::Padded(b, width);
}

// A socket address of the family the input chooses, with input bytes for the address.
sockaddr* sockaddrOf(Input& in, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  std::string b = in.bytes(16);
  b.resize(16);
  switch (in.u8() % 4) {
    case 0: return nullptr;
    case 1: {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      std::memcpy(&a->sin_addr, b.data(), 4);
      break;
    }
    case 2: {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      std::memcpy(&a->sin6_addr, b.data(), 16);
      break;
    }
    default: ss.ss_family = AF_PACKET; std::memcpy(reinterpret_cast<char*>(&ss) + 2, b.data(), 16);
  }
  return reinterpret_cast<sockaddr*>(&ss);
}

void osInterfaces(Input& in) {
  struct Entry {
    std::string name;
    sockaddr_storage addr, mask;
  };
  std::vector<Entry> entries(std::min<size_t>(in.u8() % 16 + 1, 16));
  std::vector<ifaddrs> list(entries.size());
  size_t withAddress = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    Entry& e = entries[i];
    e.name = in.bytes(in.u8() % 24);
    e.name = e.name.substr(0, e.name.find('\0'));
    ifaddrs& ifa = list[i];
    ifa = {};
    ifa.ifa_next = i + 1 < list.size() ? &list[i + 1] : nullptr;
    ifa.ifa_name = (in.u8() & 7) ? e.name.data() : nullptr;
    ifa.ifa_flags = in.u8() | unsigned(in.u8()) << 8;
    ifa.ifa_addr = sockaddrOf(in, e.addr);
    ifa.ifa_netmask = sockaddrOf(in, e.mask);
    if (ifa.ifa_name && ifa.ifa_addr && (ifa.ifa_addr->sa_family == AF_INET || ifa.ifa_addr->sa_family == AF_INET6))
      ++withAddress;
  }
  size_t addresses = 0;
  std::set<std::string> names;
  for (const auto& iface : capture::OsInterfaces(list.data())) {
    check(names.insert(iface.name).second);
    for (const auto& text : iface.addrs) {
      ++addresses;
      size_t slash = text.find('/');
      check(slash != std::string::npos && net::IP::Parse(text.substr(0, slash)).has_value());
      int prefix = std::stoi(text.substr(slash + 1));
      check(prefix >= 0 && prefix <= 128);
    }
  }
  check(addresses == withAddress);
}

void pcapDevices(Input& in) {
  struct Device {
    std::string name, description;
    std::vector<sockaddr_storage> addrs;
    std::vector<pcap_addr_t> links;
  };
  std::vector<Device> devs(in.u8() % 8 + 1);
  std::vector<pcap_if_t> list(devs.size());
  for (size_t i = 0; i < devs.size(); ++i) {
    Device& d = devs[i];
    d.name = in.bytes(in.u8() % 16);
    d.name = d.name.substr(0, d.name.find('\0'));
    if (in.u8() & 1) d.name = "\\Device\\NPF_Loopback";
    d.description = in.bytes(in.u8() % 8);
    d.description = d.description.substr(0, d.description.find('\0'));
    d.addrs.resize(in.u8() % 5);
    d.links.resize(d.addrs.size());
    for (size_t k = 0; k < d.addrs.size(); ++k) {
      d.links[k] = {};
      d.links[k].addr = sockaddrOf(in, d.addrs[k]);
      d.links[k].next = k + 1 < d.links.size() ? &d.links[k + 1] : nullptr;
    }
    pcap_if_t& p = list[i];
    p = {};
    p.next = i + 1 < list.size() ? &list[i + 1] : nullptr;
    p.name = (in.u8() & 7) ? d.name.data() : nullptr;
    p.description = d.description.empty() ? nullptr : d.description.data();
    p.addresses = d.links.empty() ? nullptr : d.links.data();
    p.flags = in.u8();
  }
  for (const auto& ifc : capture::PcapInterfaces(list.data())) {
    check(!ifc.Addresses.empty());
    std::set<std::string> seen;
    for (const auto& a : ifc.Addresses) {
      check(a.size() == 4 || a.size() == 16);
      // Each address once, an IPv4-mapped IPv6 address being its IPv4 form.
      std::array<uint8_t, 16> b{};
      std::memcpy(b.data(), a.data(), a.size());
      net::IP ip = a.size() == 4 ? net::IP::V4(a[0], a[1], a[2], a[3]) : net::IP::V6(b);
      check(seen.insert(ip.String()).second);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::SetLevel(log::DISABLED);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Input in{data + 1, size - 1};
  switch (data[0] % 4) {
    case 0: statusFile({reinterpret_cast<const char*>(data + 1), size - 1}); break;
    case 1: {
      std::string all = in.bytes(size);
      size_t nl = all.find('\n');
      kernelVersions(all.substr(0, nl), nl == std::string::npos ? "" : all.substr(nl + 1));
      break;
    }
    case 2: osInterfaces(in); break;
    default: pcapDevices(in); break;
  }
  return 0;
}
