#pragma once
// The client of the remote API: one `Client`, made at start-up with the API token, builds each
// request (URL, headers, gzip-compressed JSON body), sends it through the process-wide transport
// (net/net_setup.h), checks the status, decodes a JSON answer where one is expected and counts the
// requests and bytes it sent. The token goes only into the Authorization header: never into a URL,
// an error text or a log line.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/thread_safety.h"
#include "runtime/result.h"

namespace qz::api {

inline constexpr std::string_view kClientVersion = "v0.2.4";
inline constexpr std::string_view kApiVersion = "v2";

// The API's base address (option api-uri); process-wide, set by the start-up code before any
// request. Starts as DefaultBaseURL().
void SetBaseURL(std::string url);
std::string BaseURL();
std::string DefaultBaseURL();

// The status of an answer: 404 and "404 Not Found".
struct ApiResponse {
  int StatusCode = 0;
  std::string Status;
};

// What every operation returns: the response when the server answered (also with an error status)
// and the error, empty when the operation succeeded.
struct Reply {
  std::optional<ApiResponse> response;
  runtime::Error err;
};

// GetConfig's answer: the configuration map besides the reply.
struct ConfigReply : Reply {
  std::map<std::string, std::string> config;
};

// Traffic counters: requests sent, body bytes sent and those bytes by the first path segment
// ("hosts", "events", "queries").
struct Stats {
  uint64_t RequestCount = 0;
  uint64_t BytesSent = 0;
  std::map<std::string, uint64_t> BytesSentBySegment;
};

// The sum of the statistics of every client the process made.
Stats GetStats();

class Client;

class AgentsService {
 public:
  explicit AgentsService(Client& c) : c_(c) {}
  // POST /hosts/{host}/agents/{agent}/checkin with an AgentStatus.
  Reply CheckIn(uint64_t host, std::string_view agent, int pid, std::string_view version, uint32_t started,
                std::string_view sha, uint32_t ts, const std::vector<AgentTaskStatus>& tasks);
  // POST /hosts/{host}/agents/{agent}/features with the list.
  Reply PublishFeatures(uint64_t host, std::string_view agent, const std::vector<AgentFeature>& features);
  // GET /hosts/{host}/agents/{agent}/config: the options the API holds for this agent.
  ConfigReply GetConfig(uint64_t host, std::string_view agent);
  // PUT /hosts/{host}/agents/{agent}/config/current?version=1 with the current options (value,
  // source and sensitive flag by option name, as the configuration engine reports them). An option
  // named "secret-..." with a non-empty value is sent with the value "secret".
  Reply ReportConfig(uint64_t host, std::string_view agent, const std::map<std::string, ConfigElem>& options);
  // POST /hosts/{host}/agents/{agent}/profiles/{kind} with the profile as one Base64 JSON string.
  Reply SendProfile(uint64_t host, std::string_view agent, std::string_view kind, std::string_view profile);

 private:
  Client& c_;
};

class EventsService {
 public:
  explicit EventsService(Client& c) : c_(c) {}
  // POST /events; an empty Group is sent as "system".
  Reply Create(Event event);

 private:
  Client& c_;
};

class QueriesService {
 public:
  explicit QueriesService(Client& c) : c_(c) {}
  // PUT /queries with the digests and their tags.
  Reply BulkCreate(const std::vector<Query>& queries);

 private:
  Client& c_;
};

class Client {
 public:
  // Made through NewClient so that the process-wide statistics see it.
  Client(std::string token, std::chrono::milliseconds timeout);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Headers put on every request (canonical names).
  std::map<std::string, std::string> Headers;
  // Warn-level logger for unexpected answer payloads; empty means no logging. The start-up code
  // sets ProcessLog().
  std::function<void(std::string_view)> Log;

  AgentsService Agents{*this};
  EventsService Events{*this};
  QueriesService Queries{*this};

  // Dry-run mode (option dry-run): writes are answered "200 OK" without being sent.
  void SetReadOnly(bool readOnly);
  bool ReadOnly() const;

  // This client's counters.
  Stats GetStats() const;

  // One request: method, path below the API version (with a leading "/"), sorted query
  // parameters, a JSON body, and where to decode a JSON answer (nullptr: the answer is ignored
  // and a non-empty one is logged). Public for the operations above and for tests.
  Reply makeRequest(std::string_view method, std::string_view path, const std::map<std::string, std::string>& params,
                    const Json& body, Json* answer);

 private:
  void count(std::string_view path, uint64_t bytes);

  const std::string token_;
  const std::chrono::milliseconds timeout_;  // whole-request time-out
  const bool gzipEnabled_ = true;
  const int compressionLevel_ = -1;
  std::atomic<bool> readOnly_{false};

  mutable base::Mutex statsMux_;
  std::map<std::string, uint64_t> bytesSent_ GUARDED_BY(statsMux_);
  uint64_t requestCount_ GUARDED_BY(statsMux_) = 0;
};

inline constexpr std::chrono::milliseconds kRequestTimeout{60000};

// A new client with the token, the standard headers and the 60-second whole-request time-out (a
// shorter one for tests), remembered for the process-wide statistics.
std::shared_ptr<Client> NewClient(std::string token, std::chrono::milliseconds timeout = kRequestTimeout);

// A Client::Log that writes Warn lines to the process log.
std::function<void(std::string_view)> ProcessLog();

// Decodes an answer body as JSON (the whole body must be one JSON value). Public for the fuzzer.
runtime::Result<Json> DecodeAnswer(std::string_view body);
// Decodes GetConfig's answer: an object of texts (null gives an empty map).
runtime::Result<std::map<std::string, std::string>> DecodeConfig(const Json& answer);

}  // namespace qz::api
