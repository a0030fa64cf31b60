#pragma once
// Endpoint texts: the one normal form in which server endpoints travel through the agent (the
// "binding" option, container bindings, capture filters, log lines): the address in canonical
// form, a colon and the decimal port, an IPv6 address in square brackets ("10.0.0.5:9200",
// "[::1]:9200"). These functions turn user- or system-given texts into that form; none of them
// reports an error: a text of no accepted form gives an empty result and the caller decides.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace qz::net {

// An IP address: 4 bytes (IPv4) or 16 bytes (IPv6); an IPv4-mapped IPv6 address counts as IPv4.
struct IP {
  std::array<uint8_t, 16> bytes{};
  uint8_t len = 0;  // 4 or 16

  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IP V6(const std::array<uint8_t, 16>& b);
  // A literal IPv4 or IPv6 address (no brackets, no zone), IPv4 forms as 4 bytes.
  static std::optional<IP> Parse(std::string_view text);

  // IPv4, or IPv6 of the form ::ffff:a.b.c.d.
  bool Is4() const;
  // The 4 bytes of an IPv4 address (valid when Is4()).
  std::array<uint8_t, 4> To4() const;
  // The 16-byte form (IPv4 as ::ffff:a.b.c.d).
  std::array<uint8_t, 16> To16() const;

  bool IsUnspecified() const;  // 0.0.0.0 or ::
  bool IsLoopback() const;     // 127/8 or ::1
  // Not unspecified, loopback, link-local, multicast or the IPv4 broadcast address.
  bool IsGlobalUnicast() const;

  // Dotted quad, or the shortest IPv6 form (RFC 5952, lower case).
  std::string String() const;

  bool operator==(const IP& o) const { return To16() == o.To16(); }
};

// A TCP endpoint. String(): "a.b.c.d:port" or "[v6]:port".
struct TCPAddr {
  IP ip;
  uint16_t port = 0;
  std::string String() const;
  bool operator==(const TCPAddr& o) const { return ip == o.ip && port == o.port; }
};

// The address in `text` (optionally in square brackets), or nothing.
std::optional<IP> GetIP(std::string_view text);
// The canonical text of GetIP(text), or empty.
std::string GetIPStr(std::string_view text);
// The normal form of an endpoint text "a.b.c.d:port", "[v6]:port", "0:port" (meaning [::]) or
// "v6:port", or empty.
std::string GetBindStr(std::string_view text);

struct HostPort {
  std::string host;
  uint16_t port = 0;
};
// Host and port of "host:port" / "[host]:port"; nothing for texts with a blank, ",", "@" or "!",
// an empty host or a port that is not a decimal number from 0 to 65535.
std::optional<HostPort> SplitHostAndPort(std::string_view text);
// GetBindStr(text) alone when that is not empty; otherwise one normal-form endpoint per address
// the host name resolves to (in the resolver's order, each once). Empty when neither works.
// Numeric hosts other than a plain dotted quad or an IPv6 literal ("0177.0.0.1", "10.1",
// "2130706433") are refused, not handed to the resolver, which would read them as other addresses.
std::vector<std::string> GetOrResolveBindStr(std::string_view text);
// The same, with the reason when there is no endpoint.
runtime::Result<std::vector<std::string>> ResolveBindStr(std::string_view text);

}  // namespace qz::net
