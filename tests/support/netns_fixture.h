#pragma once
// Test helper: a network namespace made with iproute2 (deleted again on destruction) holding a
// loopback device that is up (127.0.0.1/8, ::1) and a veth pair whose end qzv0 carries 10.0.0.5/24,
// fe80::1/64 and 2001:db8::5/64, and servers started inside it the way a container runs them:
// with their own HOSTNAME, listening on 0.0.0.0.
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/subprocess.h"

namespace qz::testing {

// Runs a command from its argument vector; true when it exits with status 0.
inline bool run(const std::vector<std::string>& argv) {
  Subprocess p(argv);
  return p.started() && p.exitCode() == 0;
}

class TestNetns {
 public:
  TestNetns() {
    static std::atomic<int> counter{0};
    name_ = fmt::format("qzh6-{}-{}", getpid(), counter++);
    if (!run({"/usr/sbin/ip", "netns", "add", name_})) return;
    created_ = true;
    ok_ = ipn({"link", "set", "lo", "up"}) && ipn({"link", "add", "qzv0", "type", "veth", "peer", "name", "qzv1"}) &&
          ipn({"link", "set", "qzv0", "addrgenmode", "none"}) && ipn({"link", "set", "qzv1", "addrgenmode", "none"}) &&
          ipn({"addr", "add", "10.0.0.5/24", "dev", "qzv0"}) &&
          ipn({"addr", "add", "10.0.1.5/24", "dev", "qzv0", "label", "qzv0:1"}) &&
          ipn({"addr", "add", "fe80::1/64", "dev", "qzv0", "nodad"}) &&
          ipn({"addr", "add", "2001:db8::5/64", "dev", "qzv0", "nodad"}) && ipn({"link", "set", "qzv0", "up"}) &&
          ipn({"link", "set", "qzv1", "up"});
  }
  ~TestNetns() {
    if (created_) run({"/usr/sbin/ip", "netns", "del", name_});
  }
  TestNetns(const TestNetns&) = delete;
  TestNetns& operator=(const TestNetns&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

  // A server with HOSTNAME=`hostname` listening on 0.0.0.0 at each of `ports` (comma-separated),
  // in that order; with `twoProcesses` it forks after listening, so that two processes hold the
  // sockets. Both end when their standard input closes. Nothing when it did not start.
  std::unique_ptr<Subprocess> startServer(const std::string& hostname, const std::string& ports,
                                          bool twoProcesses = false) {
    static const char* code = R"(
import os, socket, sys
socks = []
for p in sys.argv[1].split(','):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(('0.0.0.0', int(p)))
    s.listen()
    socks.append(s)
if sys.argv[2] == '2':
    child = os.fork()
    if child:
        print('ready', child, flush=True)
else:
    print('ready', flush=True)
sys.stdin.read()
)";
    auto p = std::make_unique<Subprocess>(
        std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", name_, "/usr/bin/env", "HOSTNAME=" + hostname,
                                 "/usr/bin/python3", "-c", code, ports, twoProcesses ? "2" : "1"});
    auto line = p->readLine();
    if (!line || line->rfind("ready", 0) != 0) return nullptr;
    if (twoProcesses) forkedChild_ = std::stoi(line->substr(6));
    return p;
  }
  // The pid of the second process of the last two-process server.
  int forkedChild() const { return forkedChild_; }

  // A fresh 12-digit hexadecimal host name, like a container's.
  static std::string containerHostname() {
    static std::atomic<int> counter{0};
    return fmt::format("{:06x}{:06x}", getpid() & 0xffffff, 0xa00000 + counter++);
  }

 private:
  bool ipn(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/sbin/ip", "-n", name_});
    return run(args);
  }

  std::string name_;
  bool created_ = false, ok_ = false;
  int forkedChild_ = 0;
};

}  // namespace qz::testing
