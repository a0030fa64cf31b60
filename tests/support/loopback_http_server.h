#pragma once
// Test helper: an HTTP server on 127.0.0.1 that answers every request with "HTTP/1.1 200 OK" and
// closes the connection, and a client for it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace qz::testing {

class LoopbackHttpServer {
 public:
  // Listens on `preferredPort`, or on any free port when that one is taken (or 0).
  explicit LoopbackHttpServer(uint16_t preferredPort) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(preferredPort);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {  // taken: any free port
      a.sin_port = 0;
      bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[1024];
        if (read(c, buf, sizeof buf) > 0) {
          const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
          (void)!write(c, reply, sizeof reply - 1);
        }
        close(c);
      }
    });
  }
  ~LoopbackHttpServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

  // One request from a client; returns the reply.
  std::string get() const {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    std::string reply;
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const char req[] = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
      (void)!write(c, req, sizeof req - 1);
      char buf[1024];
      for (ssize_t n; (n = read(c, buf, sizeof buf)) > 0;) reply.append(buf, size_t(n));
    }
    close(c);
    return reply;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace qz::testing
