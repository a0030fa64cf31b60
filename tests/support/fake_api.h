#pragma once
// The fake remote API (tests/support/fake_api.py) for one test or suite: a real HTTP(S) server on a
// free loopback port that records every request on arrival and answers as it is told. It ends
// with this object. Safe to use from several threads.
//
//   FakeApi api;                          // HTTPS; trust api.caPem(). FakeApi(FakeApi::Http) for HTTP
//   api.url()                             // "https://127.0.0.1:PORT", the API base URL
//   api.Answer({{"status", 503}});        // the next request, once
//   api.Route("/v2/events", {{"hang", true}});   // every request under a path, until changed
//   api.Route("/v2/events", nullptr);     // remove that route
//   api.Release();                        // answer the requests held by "hang"
//   api.Down(); api.Up();                 // the server goes away (connections refused) and back
//   api.Requests("/v2/hosts/")            // recorded so far (optionally under a path)
//   api.Take()                            // recorded so far, then forgotten
//   api.WaitFor(2, "/v2/events")          // bounded wait until 2 such requests arrived
//
// Answer fields: "status", "reason", "body", "body_size", "headers", "delay", "body_delay",
// "truncate", "garbage" (bytes that are not HTTP, then close), "hang" (no answer until Release).
// Request fields: "method", "path", "headers", "body" (text, gunzipped), "json" (parsed body or
// null), "raw_length", "client_host", "client_port".
#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "support/processes.h"

namespace qz::testing {

class FakeApi {
 public:
  enum Scheme { Https, Http };
  explicit FakeApi(Scheme scheme = Https);

  int port() const { return port_; }
  // "https://127.0.0.1:PORT" (or "http://...").
  std::string url() const;
  // The PEM root that signed the server's certificate (HTTPS only).
  const std::string& caPem() const { return caPem_; }
  // The directory of the test root and of the server's certificate and key, shared by the process.
  static TempDir& CertDir();

  void Answer(const nlohmann::json& answer);
  // A standing answer for paths that start with `pathPrefix`; a null answer removes it.
  void Route(const std::string& pathPrefix, const nlohmann::json& answer);
  void Release();
  // Closes the listening socket and every open connection; until Up, connections are refused.
  void Down();
  // Listens again on the same port.
  void Up();
  std::vector<nlohmann::json> Requests(const std::string& pathPrefix = "");
  std::vector<nlohmann::json> Take(const std::string& pathPrefix = "");
  // Polls until at least `n` requests under `pathPrefix` are recorded or `limit` passes; returns
  // what was recorded either way.
  std::vector<nlohmann::json> WaitFor(size_t n, const std::string& pathPrefix = "",
                                      std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  nlohmann::json command(const nlohmann::json& cmd);

  Scheme scheme_;
  std::mutex mu_;
  Child child_;
  int port_ = 0;
  std::string caPem_;
};

}  // namespace qz::testing
