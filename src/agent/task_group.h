#pragma once
// Task groups: the agent's tasks come in groups (health, reporting, query pipeline, capture), each
// of which makes its queues when it is made, starts its tasks, and stops them in its own order.
// The driver starts the groups one after another and stops them in reverse, so that every
// producer has stopped before its consumer is asked to finish.
#include <functional>
#include <memory>
#include <string>

#include "agent/options.h"
#include "agent/startup.h"
#include "config/config.h"
#include "health/checkin.h"
#include "runtime/chan.h"
#include "runtime/ticker.h"

namespace qz::agent {

class TaskGroup {
 public:
  virtual ~TaskGroup() = default;
  // Starts the group's tasks. Its queues exist from construction, so that a group made later can
  // be wired to them before anything runs.
  virtual void Start() = 0;
  // Closes what the group's tasks read and waits for the tasks whose end the groups stopped after
  // it depend on.
  virtual void Stop() = 0;
};

// What every group of one run reads: the configuration, the options and the settings worked out
// at start-up, the agent's identity, the run's one-second ticker, which every periodic task
// subscribes to, and the run's check-in table, which every task reports in.
struct RunContext {
  config::Config& cfg;
  const SnifferOptions& sniffer;
  const QueryOptions& query;
  const Settings& settings;
  std::string name;
  std::string version;
  std::shared_ptr<runtime::Ticker> ticker;
  std::shared_ptr<health::checkin::Table> checkins;
};

// Starts a task that runs until the process ends: it is never joined, so everything it uses is
// shared with it.
void Go(std::string name, std::function<void()> body);

// Starts a robust sampler: it reports "Started" and "Exited" under its name in the run's
// check-in table around its body, which gets the ticks of a subscription to the run's ticker
// under the same name, given up when the body returns.
void GoSampler(const RunContext& run, const std::string& name, std::function<void(runtime::Chan<runtime::Tick>&)> body);

}  // namespace qz::agent
