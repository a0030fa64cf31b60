#pragma once
// URLs and host:port texts as the proxy settings and the HTTP transport use them: URLs are read
// with libcurl's URL API; host:port texts are split and joined with the usual bracket rules.
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace qz::net {

struct URL {
  std::string Scheme;  // lower case
  std::string User;    // decoded
  std::string Password;
  bool HasUser = false;
  bool HasPassword = false;
  std::string Host;  // host or host:port, IPv6 in brackets (with "%zone" inside them); empty
                     // for "scheme://" texts without a host, which the callers refuse
  std::string Path;  // as written, escapes kept
  std::string RawQuery;

  // Host without port and brackets, and the port text ("" when none).
  std::string Hostname() const;
  std::string Port() const;
  // Path and query as sent in a request line ("/" when empty).
  std::string RequestURI() const;
};

// Parses an absolute URL ("scheme://[userinfo@]host[:port][/path][?query][#fragment]"); errors
// read `parse "TEXT": reason` with any user information of TEXT replaced by "xxxxx". A port
// beyond 65535 is kept in Host for the caller to judge.
runtime::Result<URL> ParseURL(std::string_view text);
// `text` with the user information of its authority ("user:password@") replaced by "xxxxx", for
// error texts about URLs that may carry credentials.
std::string RedactURL(std::string_view text);

struct SplitAddr {
  std::string host;
  std::string port;
};
// "host:port" or "[host]:port" into host and port; errors read "address TEXT: reason".
runtime::Result<SplitAddr> SplitHostPort(std::string_view hostport);
// host ":" port, with a host containing ":" put in square brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace qz::net
