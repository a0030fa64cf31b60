#pragma once
// Real sockets standing where the aggregator would, a capture of the log, and the decoding of
// what arrived, for the aggregator sender tests.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log/log.h"
#include "support/files.h"
#include "support/wait.h"
#include "telemetry/aggregator_decoder.h"

namespace qz::telemetry::aggregator::testing {

// Sends the process log to a file for the life of the object.
class LogCapture {
 public:
  LogCapture() : path_(dir_ / "log") {
    if (log::UseLogfile(path_, {})) std::abort();
  }
  ~LogCapture() { log::UseStderr(); }
  std::string Text() const { return qz::testing::ReadFile(path_); }
  bool Has(const std::string& text) const { return Text().find(text) != std::string::npos; }
  ::testing::AssertionResult WaitHas(const std::string& text) const {
    return qz::testing::WaitUntil([&] { return Has(text); });
  }

 private:
  qz::testing::TempDir dir_;
  std::string path_;
};

// A Unix stream socket where the aggregator would listen.
class UnixListener {
 public:
  explicit UnixListener(std::string path) : path_(std::move(path)) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path_.data(), path_.size());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || ::listen(fd_, 16) < 0) std::abort();
  }
  ~UnixListener() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  // The next connection, or -1 when none came within `limit`.
  int Accept(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  std::string path_;
  int fd_;
};

// Reads from a stream until `want` bytes came or the peer closed (or 20 seconds passed).
inline std::vector<uint8_t> ReadStream(int fd, size_t want = SIZE_MAX) {
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  while (out.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) break;
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - out.size()));
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// A UDP socket on 127.0.0.1 with a port of its own.
class UdpReceiver {
 public:
  UdpReceiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int big = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) std::abort();
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~UdpReceiver() { ::close(fd_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The datagrams that arrive until none has come for `quiet`.
  std::vector<std::vector<uint8_t>> Drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
    std::vector<std::vector<uint8_t>> out;
    uint8_t buf[65536];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) != 1) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) break;
      out.emplace_back(buf, buf + n);
    }
    return out;
  }

 private:
  int fd_;
  int port_ = 0;
};

// What the decoder read back, with names copied.
struct Got {
  uint64_t host;
  uint32_t ts;
  std::string name;
  double value;
  char type;
  bool operator==(const Got&) const = default;
};

struct Collect : DecodeSink {
  std::vector<Got> got;
  std::vector<std::pair<uint64_t, std::string>> bad;
  void Observation(const Decoded& d) override {
    got.push_back({d.Host, d.Timestamp, std::string(d.Name), d.Value, d.Type});
  }
  void Malformed(uint64_t offset, std::string_view what) override { bad.emplace_back(offset, std::string(what)); }
};

}  // namespace qz::telemetry::aggregator::testing
