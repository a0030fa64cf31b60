#pragma once
// Aggregators that take no telemetry, standing on a Unix socket: one that accepts connections and
// never reads from them, and one whose backlog is full (it never accepts, and connections already
// fill its queue).
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace qz::testing {

class StalledAggregator {
 public:
  enum Kind { kNeverReads, kBacklogFull };

  StalledAggregator(std::string path, Kind kind) : path_(std::move(path)) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path_.data(), path_.size());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener_, kind == kBacklogFull ? 0 : 16) != 0)
      throw std::runtime_error("cannot listen on " + path_);
    if (kind == kBacklogFull) {
      for (int i = 0; i < 8; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
          ::close(fd);
          break;
        }
        held_.push_back(fd);
      }
      return;
    }
    acceptor_ = std::thread([this] {
      while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          held_.push_back(fd);
          ++accepted_;
        }
      }
    });
  }
  ~StalledAggregator() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (int fd : held_) ::close(fd);
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  int Accepted() const { return accepted_; }

 private:
  std::string path_;
  int listener_ = -1;
  std::vector<int> held_;  // connections kept open and never read
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
};

}  // namespace qz::testing
