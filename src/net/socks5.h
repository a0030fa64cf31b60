#pragma once
// The SOCKS5 client (RFC 1928, with RFC 1929 username/password authentication): a Dialer that
// opens a tunnel to the destination through the proxy at `addr`, reached with `forward`.
#include <memory>
#include <string>

#include "net/dial.h"

namespace qz::net {

class socks5 : public Dialer {
 public:
  socks5(std::string user, std::string password, std::string addr, std::shared_ptr<Dialer> forward)
      : user(std::move(user)), password(std::move(password)), addr(std::move(addr)), forward(std::move(forward)) {}

  // The tunnel to `address` ("host:port"); only "tcp", "tcp4" and "tcp6" are supported. The
  // context's deadline also bounds the exchange with the proxy.
  runtime::Result<Conn> Dial(const std::string& network, const std::string& address, const Context* ctx) override;

  const std::string user;
  const std::string password;
  const std::string network = "tcp";
  const std::string addr;
  const std::shared_ptr<Dialer> forward;

 private:
  runtime::Error connect(const Conn& conn, const std::string& target, const Context* ctx) const;
};

}  // namespace qz::net
