#include "net/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "log/log.h"
#include "net/url.h"
#include "runtime/text.h"

namespace qz::net {

using runtime::Error;
using runtime::Result;
using Clock = std::chrono::steady_clock;

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.release();
  }
  return *this;
}

void Conn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// The C library's error text with a lower-case first letter ("connection refused").
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string sockaddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return JoinHostPort(host, std::to_string(ntohs(a->sin_port)));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return JoinHostPort(host, std::to_string(ntohs(a->sin6_port)));
  }
  return "?";
}

// "read tcp LOCAL->REMOTE: why"
Error opError(std::string_view op, int fd, std::string_view why) {
  sockaddr_storage local{}, remote{};
  socklen_t ll = sizeof local, rl = sizeof remote;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll);
  getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rl);
  return Error(fmt::format("{} tcp {}->{}: {}", op, sockaddrText(local), sockaddrText(remote), why));
}

// Milliseconds left until the deadline for poll (-1: none), 0 when passed.
int pollTimeout(const Context* ctx) {
  if (!ctx) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx->deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count() + 1, INT32_MAX));
}

// Waits for `events`; false with the error set on time-out or poll failure.
bool waitFor(int fd, short events, const Context* ctx, std::string& why) {
  for (;;) {
    pollfd p{fd, events, 0};
    int timeout = pollTimeout(ctx);
    int n = ::poll(&p, 1, timeout);
    if (n > 0) return true;
    if (n == 0) {
      why = "i/o timeout";
      return false;
    }
    if (errno != EINTR) {
      why = errnoText(errno);
      return false;
    }
  }
}

}  // namespace

Error WriteAll(const Conn& c, std::string_view data, const Context* ctx) {
  while (!data.empty()) {
    ssize_t n = ::send(c.fd(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      std::string why;
      if (!waitFor(c.fd(), POLLOUT, ctx, why)) return opError("write", c.fd(), why);
      continue;
    }
    return opError("write", c.fd(), errnoText(errno));
  }
  return {};
}

Error ReadFull(const Conn& c, char* buf, size_t n, const Context* ctx) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(c.fd(), buf + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) return Error(got == 0 ? "EOF" : "unexpected EOF");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      std::string why;
      if (!waitFor(c.fd(), POLLIN, ctx, why)) return opError("read", c.fd(), why);
      continue;
    }
    return opError("read", c.fd(), errnoText(errno));
  }
  return {};
}

namespace {

// One connect attempt to a resolved address, up to `deadline`.
Result<Conn> connectTo(const addrinfo& ai, Clock::time_point deadline, std::chrono::nanoseconds keepAlive) {
  Conn c(::socket(ai.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (c.fd() < 0) return Error("socket: " + errnoText(errno));
  if (::connect(c.fd(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return Error("connect: " + errnoText(errno));
    Context until{deadline};
    std::string why;
    if (!waitFor(c.fd(), POLLOUT, &until, why)) return Error(why);
    int soErr = 0;
    socklen_t len = sizeof soErr;
    getsockopt(c.fd(), SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr != 0) return Error("connect: " + errnoText(soErr));
  }
  if (keepAlive.count() > 0) {
    // Whole seconds, rounded up, as the kernel counts them.
    int secs =
        static_cast<int>((keepAlive + std::chrono::seconds(1) - std::chrono::nanoseconds(1)) / std::chrono::seconds(1));
    int on = 1;
    setsockopt(c.fd(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(c.fd(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    setsockopt(c.fd(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
  return c;
}

Result<Conn> dial(const Context* ctx, std::string_view network, std::string_view address,
                  std::chrono::nanoseconds dialTimeout) {
  int family;
  if (network == "tcp") family = AF_UNSPEC;
  else if (network == "tcp4") family = AF_INET;
  else if (network == "tcp6") family = AF_INET6;
  else return Error(fmt::format("dial {}: unknown network {}", network, network));

  auto hp = SplitHostPort(address);
  if (!hp) return Error(fmt::format("dial {}: {}", network, hp.error().text()));
  auto start = Clock::now();
  auto deadline = start + dialTimeout;
  if (ctx && ctx->deadline < deadline) deadline = ctx->deadline;

  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  if (hp->host.empty()) hints.ai_flags |= AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints, &res);
  if (rc != 0) {
    std::string why = (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host" : gai_strerror(rc);
    return Error(fmt::format("dial {}: lookup {}: {}", network, hp->host, why));
  }
  std::vector<const addrinfo*> addrs;
  for (auto* ai = res; ai; ai = ai->ai_next) addrs.push_back(ai);

  // Each address gets a share of the time left (at least 2 s when there is that much), so that
  // one black-holed address does not use up the whole time-out.
  Error first;
  Result<Conn> out = Error("no addresses");
  for (size_t i = 0; i < addrs.size(); ++i) {
    auto now = Clock::now();
    if (now >= deadline) {
      if (!first) first = Error("i/o timeout");
      break;
    }
    auto remaining = deadline - now;
    auto share = remaining / static_cast<int64_t>(addrs.size() - i);
    if (share < std::chrono::seconds(2)) share = std::min<Clock::duration>(remaining, std::chrono::seconds(2));
    sockaddr_storage ss{};
    std::memcpy(&ss, addrs[i]->ai_addr, std::min<size_t>(addrs[i]->ai_addrlen, sizeof ss));
    auto c = connectTo(*addrs[i], now + share, dialTimeout * 3 / 4);
    if (c) {
      out = std::move(*c);
      first = {};
      break;
    }
    if (!first) first = Error(fmt::format("dial {} {}: {}", network, sockaddrText(ss), c.error().text()));
  }
  freeaddrinfo(res);
  if (first) return first;
  return out;
}

}  // namespace

Result<Conn> Dial(const Context* ctx, std::string_view network, std::string_view address,
                  std::chrono::nanoseconds dialTimeout, std::chrono::nanoseconds rwTimeout) {
  auto c = dial(ctx, network, address, dialTimeout);
  if (!c)
    log::Debugf("Dial({}, {}, {}, {}, {}) failed: {}", runtime::FormatBool(ctx != nullptr), network, address,
                runtime::FormatDuration(dialTimeout), runtime::FormatDuration(rwTimeout), c.error().text());
  return c;
}

Result<Conn> timeoutCapableDialer::Dial(const std::string& network, const std::string& address, const Context* ctx) {
  return net::Dial(ctx, network, address, timeout_, readWriteTimeout_);
}

}  // namespace qz::net
