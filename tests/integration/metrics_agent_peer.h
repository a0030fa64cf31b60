#pragma once
// The Go stand-in of the metrics agent (tests/interop/metrics_agent), listening on the agent's peer
// socket: it writes what it sees (listening, accepted, every sample it decodes with encoding/gob,
// closed, ...) as JSON lines to a file, and takes commands on its standard input.
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "agent_process.h"
#include "support/processes.h"

namespace qz::testing {

class MetricsAgentPeer {
 public:
  MetricsAgentPeer(const std::string& socket, std::string events)
      : events_(std::move(events)), child_({QZ_METRICS_AGENT, "-socket", socket}, true, events_) {}

  void Command(const std::string& line) { child_.WriteLine(line); }
  void Kill() { child_.Kill(SIGKILL); }
  // Its events so far of `kind`, or all of them; a line still being written is skipped.
  std::vector<nlohmann::json> Events(const std::string& kind = "") const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(Slurp(events_));
    for (std::string line; std::getline(lines, line);) {
      auto e = nlohmann::json::parse(line, nullptr, false);
      if (e.is_object() && (kind.empty() || e["event"] == kind)) out.push_back(std::move(e));
    }
    return out;
  }
  // Waits (at most `limit`) for an event of `kind`.
  bool WaitFor(const std::string& kind, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return WaitUntil([&] { return !Events(kind).empty(); }, limit);
  }

 private:
  std::string events_;
  Child child_;
};

}  // namespace qz::testing
