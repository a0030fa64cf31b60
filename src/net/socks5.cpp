#include "net/socks5.h"

#include <fmt/format.h>

#include <charconv>

#include "net/endpoint.h"
#include "net/url.h"

namespace qz::net {

using runtime::Error;
using runtime::Result;

namespace {
constexpr uint8_t kVersion = 5;
constexpr uint8_t kAuthNone = 0, kAuthPassword = 2, kNoAcceptable = 255;
constexpr uint8_t kConnect = 1;
constexpr uint8_t kIP4 = 1, kDomain = 3, kIP6 = 4;

const char* replyText(uint8_t code) {
  static const char* texts[] = {"",
                                "general failure",
                                "connection forbidden",
                                "network unreachable",
                                "host unreachable",
                                "connection refused",
                                "TTL expired",
                                "command not supported",
                                "address type not supported"};
  return code < std::size(texts) ? texts[code] : "unknown error";
}
}  // namespace

Result<Conn> socks5::Dial(const std::string& net, const std::string& address, const Context* ctx) {
  if (net != "tcp" && net != "tcp4" && net != "tcp6")
    return Error("proxy: no support for SOCKS5 proxy connections of type " + net);
  auto conn = forward->Dial(network, addr, ctx);
  if (!conn) return conn.error();
  if (auto err = connect(*conn, address, ctx)) return err;  // closes the connection
  return conn;
}

Error socks5::connect(const Conn& conn, const std::string& target, const Context* ctx) const {
  auto hp = SplitHostPort(target);
  if (!hp) return hp.error();
  const std::string& host = hp->host;
  const std::string& portText = hp->port;
  int port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size())
    return Error("proxy: failed to parse port number: " + portText);
  if (port < 1 || port > 0xffff) return Error("proxy: port number out of range: " + portText);

  auto failed = [&](std::string_view what, const Error& err) {
    return Error(fmt::format("proxy: failed to {} SOCKS5 proxy at {}: {}", what, addr, err.text()));
  };

  const bool offerPassword = !user.empty() && user.size() < 256 && password.size() < 256;
  std::string buf;
  if (offerPassword) buf = {char(kVersion), 2, char(kAuthNone), char(kAuthPassword)};
  else buf = {char(kVersion), 1, char(kAuthNone)};
  if (auto err = WriteAll(conn, buf, ctx)) return failed("write greeting to", err);
  char reply[4];
  if (auto err = ReadFull(conn, reply, 2, ctx)) return failed("read greeting from", err);
  if (uint8_t(reply[0]) != kVersion)
    return Error(fmt::format("proxy: SOCKS5 proxy at {} has unexpected version {}", addr, uint8_t(reply[0])));
  if (uint8_t(reply[1]) == kNoAcceptable)
    return Error(fmt::format("proxy: SOCKS5 proxy at {} requires authentication", addr));
  // Credentials go only to a proxy that was offered them: their lengths must fit one byte each.
  if (uint8_t(reply[1]) == kAuthPassword && offerPassword) {
    buf.clear();
    buf += char(1);
    buf += char(user.size());
    buf += user;
    buf += char(password.size());
    buf += password;
    if (auto err = WriteAll(conn, buf, ctx)) return failed("write authentication request to", err);
    if (auto err = ReadFull(conn, reply, 2, ctx)) return failed("read authentication reply from", err);
    if (reply[1] != 0) return Error(fmt::format("proxy: SOCKS5 proxy at {} rejected username/password", addr));
  }

  buf = {char(kVersion), char(kConnect), 0};
  if (auto ip = IP::Parse(host)) {
    if (ip->Is4()) {
      auto b = ip->To4();
      buf += char(kIP4);
      buf.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
      auto b = ip->To16();
      buf += char(kIP6);
      buf.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
  } else {
    if (host.size() > 255) return Error("proxy: destination hostname too long: " + host);
    buf += char(kDomain);
    buf += char(host.size());
    buf += host;
  }
  buf += char(port >> 8);
  buf += char(port & 0xff);
  if (auto err = WriteAll(conn, buf, ctx)) return failed("write connect request to", err);
  if (auto err = ReadFull(conn, reply, 4, ctx)) return failed("read connect reply from", err);
  if (reply[1] != 0)
    return Error(fmt::format("proxy: SOCKS5 proxy at {} failed to connect: {}", addr, replyText(uint8_t(reply[1]))));

  size_t discard = 0;
  switch (uint8_t(reply[3])) {
    case kIP4: discard = 4; break;
    case kIP6: discard = 16; break;
    case kDomain: {
      char len;
      if (auto err = ReadFull(conn, &len, 1, ctx)) return failed("read domain length from", err);
      discard = uint8_t(len);
      break;
    }
    default:
      return Error(fmt::format("proxy: got unknown address type {} from SOCKS5 proxy at {}", uint8_t(reply[3]), addr));
  }
  char bound[256];
  if (auto err = ReadFull(conn, bound, discard, ctx)) return failed("read address from", err);
  if (auto err = ReadFull(conn, bound, 2, ctx)) return failed("read port from", err);
  return {};
}

}  // namespace qz::net
