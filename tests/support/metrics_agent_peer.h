#pragma once
// The Go stand-in of the metrics agent (tests/interop/metrics_agent, built by CMake; tests find the
// program as QZ_METRICS_AGENT) listening on the agent's peer socket. It decodes with encoding/gob
// what the link sends and reports what it sees (listening, accepted, every sample, closed, ...)
// as JSON events, and takes commands on its standard input ("send TYPE NAME VALUE", "drop"). It
// ends when this object goes. Safe to use from several threads.
#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace qz::testing {

class MetricsAgentPeer {
 public:
  MetricsAgentPeer(const std::string& program, const std::string& socket);
  ~MetricsAgentPeer();  // ends its input (the stand-in ends then), else kills it
  MetricsAgentPeer(const MetricsAgentPeer&) = delete;
  MetricsAgentPeer& operator=(const MetricsAgentPeer&) = delete;

  void Command(const std::string& line);
  // Ends the stand-in at once (SIGKILL), as a crash would.
  void Kill();

  // Waits for the n-th event (counted from 1) that has all of `fields`; null when it does not come
  // within `limit`.
  nlohmann::json WaitFor(const nlohmann::json& fields, size_t n = 1,
                         std::chrono::milliseconds limit = kWaitLimit) const;
  // The events so far that have all of `fields` (all of them by default), as a JSON array.
  nlohmann::json Events(const nlohmann::json& fields = nlohmann::json::object()) const;
  size_t Count(const nlohmann::json& fields) const { return Events(fields).size(); }

 private:
  void readEvents(int fd);
  void reap(bool kill);

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<nlohmann::json> events_;
};

}  // namespace qz::testing
