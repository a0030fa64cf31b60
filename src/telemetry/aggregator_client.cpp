#include "telemetry/aggregator_client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/thread_safety.h"
#include "runtime/panic.h"

namespace qz::telemetry::aggregator {

namespace {

using runtime::Error;

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Why a Unix socket did not take a connection, in words that point the operator at the cause.
std::string connectErrorText(int err) {
  switch (err) {
    case EAGAIN: return errnoText(err) + " (the aggregator does not accept: its backlog is full)";
    case EACCES: return errnoText(err) + " (the socket does not let this user write to it)";
    default: return errnoText(err);
  }
}

// "127.0.0.1:8034" or "[::1]:8034".
std::string printable(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a.sin6_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
  ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(a.sin_port));
}

class udpClient final : public Client {
 public:
  udpClient(int fd, const sockaddr_storage& dest) : fd_(fd), addr_(printable(dest)) {}
  ~udpClient() override { Close(); }

  std::string Addr() const override { return addr_; }
  Error Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return {};
  }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  WriteResult Write(std::span<const uint8_t> bytes) override {
    if (fd_ < 0) return {0, Error("write udp " + addr_ + ": use of closed socket")};
    ssize_t n;
    do {
      n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return {0, Error("write udp " + addr_ + ": " + errnoText(errno))};
    return {static_cast<size_t>(n), {}};
  }

 private:
  int fd_;
  std::string addr_;
};

// A stream connection to the aggregator never holds the sender for long: connecting never waits
// (no socket, a refusal or a backlog that is full fail at once, with their reason), and a write
// waits at most the write deadline for room in the socket. A write that runs out of time part-way
// keeps its unwritten tail and finishes it before anything else, so the stream stays a sequence
// of whole frames and the connection stays up while the aggregator is slow or stalled; until that
// tail is out, further writes are refused at once ("i/o timeout") rather than waiting again.
class unixClient final : public Client {
 public:
  unixClient(std::string path, std::chrono::milliseconds writeDeadline)
      : path_(std::move(path)), writeDeadline_(writeDeadline) {}
  ~unixClient() override { Close(); }

  std::string Addr() const override {
    base::MutexLock lock(mu_);
    return closed_ ? "<nil>" : path_;
  }
  Error Close() override {
    base::MutexLock lock(mu_);
    dropLocked();
    closed_ = true;
    path_.clear();
    return {};
  }
  bool IsPacketOriented() const override { return false; }
  void Reset() override {
    base::MutexLock lock(mu_);
    dropLocked();
  }
  WriteResult Write(std::span<const uint8_t> bytes) override {
    base::MutexLock lock(mu_);
    if (fd_ < 0) {
      if (closed_) return {0, Error("UnixClient.Write: closed")};
      int err = 0;
      fd_ = connectTo(path_, err);
      if (fd_ < 0) return {0, Error("UnixClient.Write: cannot connect: " + connectErrorText(err))};
    }
    const auto deadline = std::chrono::steady_clock::now() + writeDeadline_;
    if (!tail_.empty()) {
      auto sent = sendAll(tail_, deadline, true);
      if (!sent) return failLocked(sent.error());
      tail_.erase(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(*sent));
      if (!tail_.empty()) return {0, timeout(), true};
    }
    auto sent = sendAll(bytes, deadline, stalled_);
    if (!sent) return failLocked(sent.error());
    // The probe's zero-length write only tells that the connection is there.
    if (bytes.empty()) return {};
    if (*sent == 0) {
      stalled_ = true;
      return {0, timeout(), true};
    }
    tail_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(*sent), bytes.end());
    stalled_ = !tail_.empty();
    return {bytes.size(), {}};
  }

 private:
  // Writes from `bytes` until all are out or the deadline passes (at once when `noWait`); the
  // count written, or the socket's error.
  runtime::Result<size_t> sendAll(std::span<const uint8_t> bytes, std::chrono::steady_clock::time_point deadline,
                                  bool noWait) const REQUIRES(mu_) {
    size_t written = 0;
    for (;;) {
      ssize_t n = ::send(fd_, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        written += static_cast<size_t>(n);
        if (written == bytes.size() || n == 0) return written;
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Error("write unix " + path_ + ": " + errnoText(errno));
      if (noWait || bytes.empty() || !waitWritable(deadline)) return written;
    }
  }
  Error timeout() const REQUIRES(mu_) { return Error("write unix " + path_ + ": i/o timeout"); }
  WriteResult failLocked(const Error& err) REQUIRES(mu_) {
    dropLocked();
    return {0, err};
  }
  // A connected non-blocking stream socket, or -1 with the reason in `err`.
  static int connectTo(const std::string& path, int& err) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof sa.sun_path) {
      err = ENAMETOOLONG;
      return -1;
    }
    std::memcpy(sa.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      err = errno;
      return -1;
    }
    int rc;
    do {
      rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    } while (rc < 0 && errno == EINTR);
    // A Unix socket connects at once or not at all (EAGAIN: the listener's backlog is full).
    if (rc < 0) {
      err = errno;
      ::close(fd);
      return -1;
    }
    return fd;
  }
  bool waitWritable(std::chrono::steady_clock::time_point deadline) const REQUIRES(mu_) {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLOUT, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc > 0) return true;  // room, or an error that the next send reports
      if (rc == 0 || errno != EINTR) return false;
    }
  }
  void dropLocked() REQUIRES(mu_) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    tail_.clear();
    stalled_ = false;
  }

  mutable base::Mutex mu_;
  std::string path_ GUARDED_BY(mu_);
  std::chrono::milliseconds writeDeadline_;
  int fd_ GUARDED_BY(mu_) = -1;
  std::vector<uint8_t> tail_ GUARDED_BY(mu_);  // the unwritten end of the last write accepted
  // The last write found no room in time: later ones take what fits at once and wait no more,
  // until one goes out whole.
  bool stalled_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
};

class dummyClient final : public Client {
 public:
  std::string Addr() const override { return "dummy"; }
  Error Close() override { return {}; }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  WriteResult Write(std::span<const uint8_t> bytes) override {
    std::string& buf = DummyBuffer();
    buf.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!bytes.empty() && bytes.back() != '\n') buf.push_back('\n');
    return {bytes.size(), {}};
  }
};

// Splits "host:port" (host may be "[v6]") at its last colon.
bool splitHostPort(std::string_view address, std::string& host, std::string& port) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = address.substr(0, colon), p = address.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  else if (h.find(':') != std::string_view::npos) return false;  // bare IPv6 needs brackets
  host = std::string(h);
  port = std::string(p);
  return true;
}

}  // namespace

std::string& DummyBuffer() {
  static std::string buffer;
  return buffer;
}

runtime::Result<std::unique_ptr<Client>> UDPClient(std::string_view network, std::string_view address) {
  std::string host, port;
  if (!splitHostPort(address, host, port)) return Error(fmt::format("address {}: missing port in address", address));
  unsigned portNumber = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || portNumber > 65535)
    return Error(fmt::format("address {}: invalid port", address));

  addrinfo hints{};
  hints.ai_family = network == "udp4" ? AF_INET : network == "udp6" ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0 || !found) {
    if (found) ::freeaddrinfo(found);
    return Error(fmt::format("lookup {}: {}", host, rc == EAI_SYSTEM ? errnoText(errno) : gai_strerror(rc)));
  }
  sockaddr_storage dest{};
  socklen_t destLen = static_cast<socklen_t>(found->ai_addrlen);
  std::memcpy(&dest, found->ai_addr, found->ai_addrlen);
  int family = found->ai_family;
  ::freeaddrinfo(found);

  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error("listen udp :0: " + errnoText(errno));
  sockaddr_storage local{};
  local.ss_family = static_cast<sa_family_t>(family);
  socklen_t localLen = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), localLen) < 0) {
    int err = errno;
    ::close(fd);
    return Error("listen udp :0: " + errnoText(err));
  }
  // Connected, so that the kernel reports datagrams refused by the destination (nothing listens
  // there) as an error of a later send instead of dropping them without a word.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&dest), destLen) < 0) {
    int err = errno;
    ::close(fd);
    return Error("dial udp " + printable(dest) + ": " + errnoText(err));
  }
  return std::unique_ptr<Client>(std::make_unique<udpClient>(fd, dest));
}

std::unique_ptr<Client> UnixClient(std::string path, std::chrono::milliseconds writeDeadline) {
  return std::make_unique<unixClient>(std::move(path), writeDeadline);
}

runtime::Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address) {
  if (address == kDummyAddress) {
    DummyBuffer().clear();
    return std::unique_ptr<Client>(std::make_unique<dummyClient>());
  }
  if (network == "auto") network = address.starts_with('/') ? "unix" : "udp";
  if (network == "udp" || network == "udp4" || network == "udp6") return UDPClient(network, address);
  if (network == "unix") return UnixClient(std::string(address));
  throw runtime::Panic("unsupported network type: " + std::string(network));
}

}  // namespace qz::telemetry::aggregator
