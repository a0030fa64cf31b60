#pragma once
// Runs tests/health/fake_api.py for one test: a local HTTP server that records every request
// (method, path, authorization, decoded JSON body) and answers with a chosen status after a chosen
// delay. The server ends when this object goes (its standard input closes).
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace qz::health::test {

class FakeApi {
 public:
  explicit FakeApi(int status = 200, double delaySeconds = 0);
  ~FakeApi();
  FakeApi(const FakeApi&) = delete;
  FakeApi& operator=(const FakeApi&) = delete;

  // "http://127.0.0.1:<port>", the base URL for the API client.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The requests received so far, in order.
  std::vector<nlohmann::json> requests() const;
  // Waits (up to `limit`) until at least `n` requests have arrived; returns them.
  std::vector<nlohmann::json> waitFor(size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) const;

 private:
  std::string dir_;
  std::string records_;
  int pid_ = -1;
  int stdinFd_ = -1;
  int port_ = 0;
};

}  // namespace qz::health::test
