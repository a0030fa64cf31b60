#pragma once
// A scripted TCP peer on a loopback port: one thread accepts one connection and plays a script of
// reads (recording the bytes), writes and a close, so that tests can act as a misbehaving proxy.
#include <string>
#include <thread>
#include <vector>

namespace qz::testing {

struct PeerStep {
  size_t read = 0;     // bytes to read first (recorded)
  std::string write;   // then bytes to write
  bool close = false;  // then close the connection
  bool stall = false;  // or keep it open, saying nothing, until the client closes it
};

class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::vector<PeerStep> script);
  ~ScriptedPeer();
  // "127.0.0.1:PORT"
  std::string addr() const;
  int port() const { return port_; }
  // The bytes read so far by the script (complete once the script ended).
  std::string Received();

 private:
  void run();
  int listenFd_ = -1;
  int port_ = 0;
  std::vector<PeerStep> script_;
  std::string received_;
  std::thread thread_;
};

}  // namespace qz::testing
