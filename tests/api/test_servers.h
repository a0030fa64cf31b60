#pragma once
// Real peers for the network and API tests, started on free loopback ports and stopped when the
// objects go: the fake API (tests/api/fake_api.py, HTTPS with a test root), a SOCKS5 proxy with
// username/password authentication (microsocks), an HTTP proxy (tinyproxy) and a TLS front that
// makes an HTTPS proxy of it (tests/api/tls_front.py). The proxies
// connect onwards from their own loopback addresses, so the fake API can tell which route a
// request took.
#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qz::testing {

// A temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A child process; SIGTERM and reaped on destruction. With pipes, its standard input and output
// are ours to write and read; otherwise its output goes to `logFile` (or nowhere).
class Child {
 public:
  Child(const std::vector<std::string>& argv, bool pipes, const std::string& logFile = "");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  void WriteLine(const std::string& line);
  std::string ReadLine();  // empty at end of output
  bool Running();

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffered_;
};

int FreePort();
// True once something accepts connections on 127.0.0.1:port (waits up to 10 s).
bool WaitListening(int port);

class FakeApi {
 public:
  FakeApi();
  int port() const { return port_; }
  // "https://127.0.0.1:PORT"
  std::string url() const;
  // The PEM root that signed the server's certificate.
  const std::string& caPem() const { return caPem_; }
  // The directory of the root and of the server's certificate and key (made by the first FakeApi).
  static TempDir& certDir();
  // The next answer: {"status", "body", "headers", "delay", "body_size", "truncate", "body_delay"}.
  // {"hold": true} keeps that request unanswered (its sender waiting) until Release().
  void Answer(const nlohmann::json& answer);
  void Release();
  // The requests recorded since the last call: {"method", "path", "headers", "body",
  // "raw_length", "client_host", "client_port"}.
  std::vector<nlohmann::json> Requests();

 private:
  Child child_;
  int port_ = 0;
  std::string caPem_;
};

// Outgoing connections of the proxies come from these addresses.
inline constexpr const char* kSocksOutAddress = "127.0.0.2";
inline constexpr const char* kHttpProxyOutAddress = "127.0.0.3";

class Microsocks {
 public:
  Microsocks(const std::string& user, const std::string& password);
  int port() const { return port_; }

 private:
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

class Tinyproxy {
 public:
  Tinyproxy();
  int port() const { return port_; }

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

// TLS on a port of its own in front of `targetPort`, with the fake API's certificate: an HTTPS
// proxy made of the HTTP proxy. Needs a FakeApi to have made the certificate.
class TlsFront {
 public:
  explicit TlsFront(int targetPort);
  int port() const { return port_; }

 private:
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

// The content of a file.
std::string ReadFile(const std::string& path);

}  // namespace qz::testing
