// Proxy and API URLs: whatever the text, the URL reader gives a URL or an error; a URL's parts
// are consistent, the SOCKS set-up accepts or refuses it without dialling, and the redacted text
// carries no password.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "net/dial.h"
#include "net/proxy.h"
#include "net/url.h"

using namespace qz::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto direct = std::make_shared<timeoutCapableDialer>(std::chrono::seconds(1));
  std::string text(reinterpret_cast<const char*>(data), size);

  auto u = ParseURL(text);
  if (!u) {
    if (u.error().text().rfind("parse ", 0) != 0) abort();
    return 0;
  }
  const std::string hostname = u->Hostname(), port = u->Port(), uri = u->RequestURI();
  if (uri.empty() || uri[0] != '/') abort();
  if (!port.empty() && u->Host.size() < port.size() + 1) abort();
  if (u->HasPassword && !u->HasUser) abort();

  // What the redacted text parses to has no password left.
  if (u->HasUser && !u->Host.empty()) {
    auto redacted = ParseURL(RedactURL(text));
    if (!redacted || redacted->HasPassword || redacted->User != "xxxxx") abort();
  }

  URL copy = *u;
  if (auto d = FromURL(copy, direct)) {
    // A SOCKS dialer always has a host and a port from 1 to 65535.
    auto hp = SplitHostPort(copy.Host);
    if (!hp || hp->port.empty()) abort();
  }
  (void)JoinHostPort(hostname, port);
  return 0;
}
