#pragma once
// Check-ins: a run's table of task statuses, sent to the API once a minute at a second of the
// minute chosen from the API token and the host id, plus the agent start-up and shutdown events.
// Tasks report through a `State` (made by `Table::StartWithTimeout`) or by name with
// `Table::Update`.
//
// Locks: a report takes its State's lock, then the table lock inside `Update`; a subscribed
// callback runs under the State's lock (a feature mirror then takes the feature registry lock).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/chan.h"
#include "runtime/ticker.h"

namespace qz::api {
class Client;
}

namespace qz::health::checkin {

// Status texts, as stored in the table and sent to the API.
namespace status {
inline constexpr std::string_view Started = "Started";
inline constexpr std::string_view Ok = "OK";
inline constexpr std::string_view Warn = "Warn";
inline constexpr std::string_view Error = "Error";
inline constexpr std::string_view Timeout = "Timeout";
inline constexpr std::string_view ExitedOK = "ExitedOK";
inline constexpr std::string_view ExitedWarn = "ExitedWarn";
inline constexpr std::string_view Exited = "Exited";
inline constexpr std::string_view Unfinished = "Unfinished";
}  // namespace status

// The status of one task. Every report stores a status in the table under `Name()` and passes
// the stored text to the subscribed callback. Reporting after `Exit()` is a Panic
// ("checkin OK for exited <name>").
class State {
 public:
  virtual ~State() = default;
  // Reports "OK" when `ok`; reports nothing otherwise.
  virtual void CondOk(bool ok) = 0;
  virtual void Error(std::string_view text) = 0;
  // Reports "Exited" (stored refined as "ExitedOK", "ExitedWarn" or "Exited"). Called while the
  // task fails, from a destructor run by an escaping exception, it first reports "Error" ("task
  // failed") and lets the failure go on unwinding. A failure the task caught and handled is no
  // longer a failure: Exit in its catch handler just reports "Exited" (report Error first to
  // record it).
  virtual void Exit() = 0;
  // The last stored status text.
  virtual std::string Get() const = 0;
  virtual std::string Name() const = 0;
  virtual void Ok() = 0;
  // Replaces the callback that receives every stored status (runs under this State's lock; it
  // must not report on the same State).
  virtual void Subscribe(std::function<void(const std::string& status)> callback) = 0;
  virtual void Unfinished(std::string_view text) = 0;
  virtual void Warn(std::string_view text) = 0;
};

// The ticks of a ticker subscription: the wall-clock time of each tick.
using TickChan = runtime::Chan<runtime::Tick>;

// The current Unix second; tests replace it to move the loop's clock.
using Clock = std::function<uint32_t()>;
uint32_t WallClock();

// The spread of the check-in second: bytes 4..7 (big-endian) of MD5("<token>:<host id>").
uint32_t Spread(std::string_view apiToken, uint64_t hostId);

void SendStartupEvent(api::Client& client, uint64_t hostId, std::string_view agentName, std::string_view version);
void SendShutdownEvent(api::Client& client, uint64_t hostId, std::string_view message);

// The rows and the template of a table, shared with the States it makes.
struct TableData;

// The check-in table of one run, owned by the run and passed to every task that reports. Two
// tables never share a task. States made by a table keep what they report to alive, so a task
// may report while the table's owner is going away.
class Table {
 public:
  Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // Fills the agent's status template (pid, version, start time, the build's sha: the build
  // version's text after its last space) and keeps the agent name and the API client.
  void Setup(std::string agentName, std::string version, std::string_view buildVersion,
             std::shared_ptr<api::Client> client);

  // Stores the task's status and returns the stored text. "Exited" is refined by the task's
  // previous status: none, "OK", "Started", "ExitedOK" -> "ExitedOK"; "Warn", "ExitedWarn" ->
  // "ExitedWarn"; anything else -> "Exited".
  std::string Update(std::string_view name, std::string_view status, std::string_view event);

  // Sends the template and every task to the API as a check-in, and logs the outcome.
  void Send(uint64_t hostId);

  // Checks in at the first tick, then once a minute at RandomlyWithinNext(next minute, 60,
  // spread), until the tick queue is closed. `period` replaces the minute only in tests
  // (TestTimings of the agent's start-up).
  void SendLoop(std::string_view apiToken, uint64_t hostId, TickChan& ticks, const Clock& now = WallClock,
                uint32_t period = 60);

  // Reports "Started" for `name` and returns its State. A positive `timeout` also starts a watch
  // that reports "Timeout" when the task has not reported for that long.
  std::shared_ptr<State> StartWithTimeout(std::string name, std::chrono::nanoseconds timeout);

 private:
  const std::shared_ptr<TableData> data_;
};

}  // namespace qz::health::checkin
