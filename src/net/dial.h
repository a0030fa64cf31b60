#pragma once
// Dialling TCP connections: the connected-socket handle, the optional caller context (a deadline),
// the `Dialer` interface that direct dials, SOCKS5 tunnels and per-host choices share, and the
// process's direct dialer with its time-out and keep-alive.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace qz::net {

// A connected socket, closed on destruction unless released. Non-blocking; ReadFull and WriteAll
// wait with poll up to the context's deadline (without one they wait as long as it takes).
class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  Conn(Conn&& o) noexcept : fd_(o.release()) {}
  Conn& operator=(Conn&& o) noexcept;
  ~Conn() { Close(); }

  int fd() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Close();

 private:
  int fd_ = -1;
};

// A caller's context: the time by which the operation must be over.
struct Context {
  std::chrono::steady_clock::time_point deadline;
};

// Writes all bytes; errors read like "write tcp 127.0.0.1:5->127.0.0.1:1080: broken pipe".
runtime::Error WriteAll(const Conn& c, std::string_view data, const Context* ctx);
// Reads exactly n bytes; "EOF" when the peer closed before any, "unexpected EOF" after some.
runtime::Error ReadFull(const Conn& c, char* buf, size_t n, const Context* ctx);

class Dialer {
 public:
  virtual ~Dialer() = default;
  // A connection to `address` ("host:port") over `network` ("tcp", "tcp4" or "tcp6").
  virtual runtime::Result<Conn> Dial(const std::string& network, const std::string& address, const Context* ctx) = 0;
};

// Dials with `dialTimeout` (bounded further by the context's deadline) and a TCP keep-alive period
// of three quarters of it. A failure is logged at Debug level and returned. `rwTimeout` is only
// reported in that line: connections carry no read or write deadline of their own.
runtime::Result<Conn> Dial(const Context* ctx, std::string_view network, std::string_view address,
                           std::chrono::nanoseconds dialTimeout, std::chrono::nanoseconds rwTimeout);

// The direct dialer: Dial with its time-outs.
class timeoutCapableDialer : public Dialer {
 public:
  explicit timeoutCapableDialer(std::chrono::nanoseconds timeout, std::chrono::nanoseconds readWriteTimeout = {})
      : timeout_(timeout), readWriteTimeout_(readWriteTimeout) {}
  runtime::Result<Conn> Dial(const std::string& network, const std::string& address, const Context* ctx) override;

 private:
  std::chrono::nanoseconds timeout_;
  std::chrono::nanoseconds readWriteTimeout_;
};

}  // namespace qz::net
