#include "net/endpoint.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "runtime/text.h"

namespace qz::net {

namespace {

constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// A decimal port from 0 to 65535: digits only, at least one (leading zeros allowed).
std::optional<uint16_t> parsePort(std::string_view s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  s.remove_prefix(std::min(s.find_first_not_of('0'), s.size()));
  if (s.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) v = v * 10 + uint32_t(c - '0');
  if (v > 65535) return std::nullopt;
  return uint16_t(v);
}

}  // namespace

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP ip;
  ip.bytes[0] = a, ip.bytes[1] = b, ip.bytes[2] = c, ip.bytes[3] = d;
  ip.len = 4;
  return ip;
}

IP IP::V6(const std::array<uint8_t, 16>& b) {
  IP ip;
  ip.bytes = b;
  ip.len = 16;
  return ip;
}

std::optional<IP> IP::Parse(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  std::string s(text);
  if (s.find('\0') != std::string::npos) return std::nullopt;
  IP ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.len = 4;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.len = 16;
    if (ip.Is4()) return V4(ip.bytes[12], ip.bytes[13], ip.bytes[14], ip.bytes[15]);
    return ip;
  }
  return std::nullopt;
}

bool IP::Is4() const {
  if (len == 4) return true;
  return len == 16 && std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), bytes.begin());
}

std::array<uint8_t, 4> IP::To4() const {
  if (len == 4) return {bytes[0], bytes[1], bytes[2], bytes[3]};
  return {bytes[12], bytes[13], bytes[14], bytes[15]};
}

std::array<uint8_t, 16> IP::To16() const {
  if (len == 16) return bytes;
  std::array<uint8_t, 16> out{};
  if (len != 4) return out;
  std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), out.begin());
  std::copy(bytes.begin(), bytes.begin() + 4, out.begin() + 12);
  return out;
}

bool IP::IsUnspecified() const {
  if (len == 0) return false;
  if (Is4()) return To4() == std::array<uint8_t, 4>{0, 0, 0, 0};
  return bytes == std::array<uint8_t, 16>{};
}

bool IP::IsLoopback() const {
  if (len == 0) return false;
  if (Is4()) return To4()[0] == 127;
  std::array<uint8_t, 16> one{};
  one[15] = 1;
  return bytes == one;
}

bool IP::IsGlobalUnicast() const {
  if (len == 0 || IsUnspecified() || IsLoopback()) return false;
  if (Is4()) {
    auto a = To4();
    if (a == std::array<uint8_t, 4>{255, 255, 255, 255}) return false;
    if ((a[0] & 0xf0) == 0xe0) return false;       // multicast 224/4
    if (a[0] == 169 && a[1] == 254) return false;  // link-local
    return true;
  }
  if (bytes[0] == 0xff) return false;                               // multicast
  if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) return false;  // link-local fe80::/10
  return true;
}

std::string IP::String() const {
  if (len == 0) return "<nil>";
  if (Is4()) {
    auto a = To4();
    return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
  }
  uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = uint16_t(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The longest run of at least two zero groups (the first of equal ones) becomes "::".
  int bestStart = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    if (j - i > bestLen) bestStart = i, bestLen = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", w[i]);
  }
  return out;
}

std::string TCPAddr::String() const {
  if (ip.len == 0) return fmt::format(":{}", port);
  if (ip.Is4()) return fmt::format("{}:{}", ip.String(), port);
  return fmt::format("[{}]:{}", ip.String(), port);
}

std::optional<IP> GetIP(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  if (text.front() == '[') {
    if (text.back() != ']') return std::nullopt;
    text = text.substr(1, text.size() - 2);
  }
  return IP::Parse(text);
}

std::string GetIPStr(std::string_view text) {
  auto ip = GetIP(text);
  return ip ? ip->String() : std::string();
}

std::string GetBindStr(std::string_view text) {
  if (text.size() < 3) return {};
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return {};
  auto port = parsePort(text.substr(colon + 1));
  if (!port) return {};
  std::string_view host = text.substr(0, colon);
  std::optional<IP> ip;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    if (host.size() - 2 >= 2) ip = GetIP(host);
  } else if (host == "0") {
    ip = IP::V6({});
  } else if (host.find(':') != std::string_view::npos || host.size() >= 7) {
    // An unbracketed IPv6 address (the port follows its last colon) or an IPv4 address.
    ip = IP::Parse(host);
  }
  if (!ip) return {};
  return TCPAddr{*ip, *port}.String();
}

std::optional<HostPort> SplitHostAndPort(std::string_view text) {
  if (text.find_first_of(" ,@!") != std::string_view::npos) return std::nullopt;
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  auto port = parsePort(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (!host.empty() && host.front() == '[') host.remove_prefix(1);
  if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), *port};
}

namespace {

// A host the resolver would read as an IPv4 address in one of the old numeric forms (octal or
// hexadecimal parts, or fewer than four parts: 0177.0.0.1, 010.0.0.1, 10.1, 2130706433,
// 0x7f.1), or a name whose last label is all digits, which no real host name has. Such a text
// names another address than it seems to, so it is refused instead of looked up.
bool isNumericHost(std::string_view host) {
  in_addr ignored{};
  if (inet_aton(std::string(host).c_str(), &ignored)) return true;
  if (host.ends_with('.')) host.remove_suffix(1);
  std::string_view last = host.substr(host.rfind('.') == std::string_view::npos ? 0 : host.rfind('.') + 1);
  return !last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

runtime::Result<std::vector<std::string>> ResolveBindStr(std::string_view text) {
  if (auto bind = GetBindStr(text); !bind.empty()) return std::vector<std::string>{bind};
  auto hp = SplitHostAndPort(text);
  if (!hp)
    return runtime::Error(fmt::format("endpoint {}: not an address or host name, a colon and a port from 0 to 65535",
                                      runtime::Quote(text)));
  if (isNumericHost(hp->host))
    return runtime::Error(
        fmt::format("endpoint {}: {} is neither a host name nor an address in plain form; write an IPv4 address as "
                    "four decimal numbers without leading zeros (a.b.c.d)",
                    runtime::Quote(text), runtime::Quote(hp->host)));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(hp->host.c_str(), nullptr, &hints, &res); rc != 0)
    return runtime::Error(fmt::format("lookup {}: {}", hp->host, gai_strerror(rc)));
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = nullptr;
    if (ai->ai_family == AF_INET) src = &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
    if (ai->ai_family == AF_INET6) src = &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    if (!src || !inet_ntop(ai->ai_family, src, buf, sizeof buf)) continue;
    std::string ip = GetIPStr(buf);
    if (ip.empty()) continue;
    std::string entry =
        ip.find(':') != std::string::npos ? fmt::format("[{}]:{}", ip, hp->port) : fmt::format("{}:{}", ip, hp->port);
    if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(entry);
  }
  freeaddrinfo(res);
  if (out.empty()) return runtime::Error(fmt::format("lookup {}: no address", hp->host));
  return out;
}

std::vector<std::string> GetOrResolveBindStr(std::string_view text) {
  auto binds = ResolveBindStr(text);
  return binds ? std::move(*binds) : std::vector<std::string>{};
}

}  // namespace qz::net
