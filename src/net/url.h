#pragma once
// URLs and host:port texts as the proxy settings use them: parsing with the usual rules for
// scheme, user information, host and port, and splitting and joining of "host:port".
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace qz::net {

struct URL {
  std::string Scheme;  // lower case
  std::string Opaque;  // "scheme:opaque" forms
  std::string User;    // decoded
  std::string Password;
  bool HasUser = false;
  bool HasPassword = false;
  std::string Host;  // host or host:port, IPv6 in brackets
  std::string Path;  // decoded
  std::string RawQuery;

  // Host without port and brackets, and the port text ("" when none).
  std::string Hostname() const;
  std::string Port() const;
  // Path and query as sent in a request line ("/" when empty).
  std::string RequestURI() const;
};

// Parses a URL; errors read `parse "TEXT": reason`.
runtime::Result<URL> ParseURL(std::string_view text);

struct SplitAddr {
  std::string host;
  std::string port;
};
// "host:port" or "[host]:port" into host and port; errors read "address TEXT: reason".
runtime::Result<SplitAddr> SplitHostPort(std::string_view hostport);
// host ":" port, with a host containing ":" put in square brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace qz::net
