#include "telemetry/aggregator_client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "runtime/panic.h"

namespace qz::telemetry::aggregator {

namespace {

using runtime::Error;

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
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
  udpClient(int fd, sockaddr_storage dest, socklen_t destLen)
      : fd_(fd), dest_(dest), destLen_(destLen), addr_(printable(dest)) {}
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
      n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&dest_), destLen_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return {0, Error("write udp " + addr_ + ": " + errnoText(errno))};
    return {static_cast<size_t>(n), {}};
  }

 private:
  int fd_;
  sockaddr_storage dest_;
  socklen_t destLen_;
  std::string addr_;
};

class unixClient final : public Client {
 public:
  explicit unixClient(std::string path) : path_(std::move(path)) {}
  ~unixClient() override { Close(); }

  std::string Addr() const override {
    std::lock_guard lock(mu_);
    return closed_ ? "<nil>" : path_;
  }
  Error Close() override {
    std::lock_guard lock(mu_);
    dropLocked();
    closed_ = true;
    path_.clear();
    return {};
  }
  bool IsPacketOriented() const override { return false; }
  void Reset() override {
    std::lock_guard lock(mu_);
    dropLocked();
  }
  WriteResult Write(std::span<const uint8_t> bytes) override {
    std::lock_guard lock(mu_);
    if (fd_ < 0) {
      if (closed_) return {0, Error("UnixClient.Write: closed")};
      fd_ = connectTo(path_);
      if (fd_ < 0) return {0, Error("UnixClient.Write: cannot connect")};
    }
    ssize_t n;
    do {
      n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      int err = errno;
      dropLocked();
      return {0, Error("write unix " + path_ + ": " + errnoText(err))};
    }
    if (n == 0 && !bytes.empty()) {
      dropLocked();
      return {0, Error(fmt::format("UnixClient.Write: Write returned with nr={} for write len={}", n,
                                   bytes.size()))};
    }
    return {static_cast<size_t>(n), {}};
  }

 private:
  static int connectTo(const std::string& path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof sa.sun_path) return -1;
    std::memcpy(sa.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc;
    do {
      rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  void dropLocked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  mutable std::mutex mu_;
  std::string path_;
  int fd_ = -1;
  bool closed_ = false;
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
  if (!splitHostPort(address, host, port))
    return Error(fmt::format("address {}: missing port in address", address));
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
  return std::unique_ptr<Client>(std::make_unique<udpClient>(fd, dest, destLen));
}

std::unique_ptr<Client> UnixClient(std::string path) { return std::make_unique<unixClient>(std::move(path)); }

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
