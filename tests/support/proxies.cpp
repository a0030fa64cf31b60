#include "support/proxies.h"

#include <fstream>
#include <functional>
#include <stdexcept>

namespace qz::testing {

namespace {

// Starts a server on a free port. The port is found before the server binds it, so another
// process may take it in between: then the server exits and another port is tried.
int startOnFreePort(const std::function<std::unique_ptr<Child>(int port)>& start, std::unique_ptr<Child>& child,
                    const std::string& what) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = FreePort();
    child = start(port);
    if (WaitListening(port) && child->Running()) return port;
    child.reset();
  }
  throw std::runtime_error(what + " did not start");
}

}  // namespace

Microsocks::Microsocks(const std::string& user, const std::string& password) {
  port_ = startOnFreePort(
      [&](int port) {
        return std::make_unique<Child>(
            std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-b",
                                     kSocksOutAddress, "-u", user, "-P", password},
            false);
      },
      child_, "microsocks");
}

Tinyproxy::Tinyproxy() {
  port_ = startOnFreePort(
      [&](int port) {
        std::string conf = dir_.path() + "/tinyproxy.conf";
        std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nBind " << kHttpProxyOutAddress
                            << "\nTimeout 30\nMaxClients 16\nAllow 127.0.0.1\nLogLevel Error\n";
        return std::make_unique<Child>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf}, false,
                                       dir_.path() + "/tinyproxy.log");
      },
      child_, "tinyproxy");
}

TlsFront::TlsFront(int targetPort) {
  port_ = startOnFreePort(
      [&](int port) {
        return std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/python3", QZ_SOURCE_DIR "/tests/support/tls_front.py", "--certdir",
                                     FakeApi::CertDir().path(), "--port", std::to_string(port), "--target",
                                     std::to_string(targetPort)},
            false);
      },
      child_, "tls_front.py");
}

}  // namespace qz::testing
