#include "scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace qz::testing {

ScriptedPeer::ScriptedPeer(std::vector<PeerStep> script) : script_(std::move(script)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listenFd_, 4) != 0)
    throw std::runtime_error("scripted peer cannot listen");
  socklen_t len = sizeof a;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
}

ScriptedPeer::~ScriptedPeer() {
  shutdown(listenFd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  close(listenFd_);
}

std::string ScriptedPeer::addr() const { return "127.0.0.1:" + std::to_string(port_); }

std::string ScriptedPeer::Received() {
  if (thread_.joinable()) {
    shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
  }
  return received_;
}

void ScriptedPeer::run() {
  // Nothing here waits longer than 10 s, so a broken test cannot hang.
  pollfd p{listenFd_, POLLIN, 0};
  if (poll(&p, 1, 10000) <= 0) return;
  int fd = accept(listenFd_, nullptr, nullptr);
  if (fd < 0) return;
  for (const auto& step : script_) {
    size_t got = 0;
    while (got < step.read) {
      pollfd q{fd, POLLIN, 0};
      if (poll(&q, 1, 10000) <= 0) break;
      char buf[512];
      ssize_t n = recv(fd, buf, std::min(sizeof buf, step.read - got), 0);
      if (n <= 0) break;
      received_.append(buf, static_cast<size_t>(n));
      got += static_cast<size_t>(n);
    }
    if (!step.write.empty()) send(fd, step.write.data(), step.write.size(), MSG_NOSIGNAL);
    if (step.close) break;
    if (step.stall) {
      pollfd q{fd, POLLIN, 0};
      char buf[512];
      while (poll(&q, 1, 10000) > 0 && recv(fd, buf, sizeof buf, 0) > 0) {
      }
      break;
    }
  }
  close(fd);
}

}  // namespace qz::testing
