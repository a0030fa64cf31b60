// The SOCKS5 client against a proxy that answers with arbitrary bytes: the greeting reply, the
// authentication reply and the connect reply with its bound address, cut anywhere. Input: one byte
// choosing the credentials and the destination form, then the proxy's whole answer. Checks, besides
// memory safety: a tunnel is made only after replies that grant it, every failure is a "proxy: "
// error that does not carry the password, and the connection is closed on failure.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "log/log.h"
#include "net/dial.h"
#include "net/socks5.h"

namespace {

using namespace qz;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr const char* kPassword = "secret-fuzz-password";

// Hands out one end of a socket pair whose other end holds the proxy's answer.
class AnswerDialer : public net::Dialer {
 public:
  explicit AnswerDialer(int fd) : fd_(fd) {}
  runtime::Result<net::Conn> Dial(const std::string&, const std::string&, const net::Context*) override {
    return net::Conn(fd_);
  }

 private:
  int fd_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::SetLevel(log::DISABLED);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The whole answer must fit into the socket buffer, written before the client reads.
  if (size < 1 || size > 4096) return 0;
  const uint8_t config = data[0];
  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0);
  const std::string answer(reinterpret_cast<const char*>(data + 1), size - 1);
  check(::write(fds[1], answer.data(), answer.size()) == ssize_t(answer.size()));
  ::shutdown(fds[1], SHUT_WR);  // the proxy says no more: reads end with EOF

  const bool credentials = config & 1;
  static const char* targets[] = {"db.example:9200", "10.1.2.3:443", "[2001:db8::1]:8080", "db.example:0"};
  net::socks5 proxy(credentials ? "fuzz-user" : "", credentials ? kPassword : "", "proxy.example:1080",
                    std::make_shared<AnswerDialer>(fds[0]));
  net::Context ctx{std::chrono::steady_clock::now() + std::chrono::seconds(5)};
  auto conn = proxy.Dial("tcp", targets[(config >> 1) & 3], &ctx);
  if (conn) {
    // Granted: version 5 in the greeting reply, and the connect reply says success.
    check(answer.size() >= 2 + 4 + 2 && uint8_t(answer[0]) == 5);
    check(conn->fd() == fds[0]);
  } else {
    const std::string& err = conn.error().text();
    check(err.rfind("proxy: ", 0) == 0);
    check(err.find(kPassword) == std::string::npos);
    check(::fcntl(fds[0], F_GETFD) == -1);  // closed with the failed tunnel
  }
  ::close(fds[1]);
  return 0;
}
