#pragma once
// The network watchdog: once a minute it checks that the capture still fits the machine (the
// server endpoints resolved from the binding are unchanged) and still sees traffic (requests and
// responses within the last minute). When the endpoints change, stay unresolvable for 15 checks,
// or no traffic is seen for 61 minutes, it stops every sniffer of its set and has the agent end the process
// with status 0 at the latest 20 seconds later, so that the service manager starts the agent
// afresh. It keeps the "Pcap" check-in current: "OK" for a minute with traffic, "Error" from the
// second quiet minute on.
//
// The driver starts it with the first live sniffer, as a plain task it never joins:
//   runtime::Task("Watchdog", [=] { Watchdog(devices, binding, ipv6, quit, pcap, action, sniffers, end); }).detach();
// and closes `quit` when it shuts down.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "health/checkin.h"
#include "runtime/chan.h"

namespace qz::api {
class Client;
}

namespace qz::tcp {

// The watchdog's clock and limits. The agent always runs with these defaults; tests pass shorter
// ones (a check every few milliseconds, a few checks as the limits, short graces).
struct WatchdogTimings {
  std::chrono::nanoseconds interval = std::chrono::seconds(60);  // between two checks
  int unresolvableChecks = 14;  // unresolvable checks tolerated before the next one gives up
  int inactiveMinutes = 61;     // checks without traffic that make the agent give up
  std::chrono::nanoseconds giveUpGrace = std::chrono::seconds(20);  // give-up to forced exit
  std::chrono::nanoseconds quitGrace = std::chrono::seconds(10);    // quit request to forced exit
};

// The minutes of inactivity the agent gives up after, as the inactivity event names them.
inline constexpr int kInactiveMinutesLimit = 61;

// Closed by the driver at shutdown.
using WatchdogQuitChan = runtime::Chan<int>;
// Run when the watchdog gives up for lack of traffic (before the sniffers are stopped).
using InactivityAction = std::function<void()>;
// The agent's end of the process (status 0), run on a task of its own once the grace after a
// give-up or a quit request has passed: the orderly shutdown may block, the service manager must
// still get its restart. Run at once when a panic follows the decision.
using EndProcess = std::function<void()>;

class SnifferSet;

// Take-and-clear readers of the traffic flags (the sniffers set them).
struct ActivityFlags {
  std::function<bool()> takeResponse;
  std::function<bool()> takeRequest;
};
// The flags of the sniffers of `sniffers`.
ActivityFlags SnifferActivity(const std::shared_ptr<SnifferSet>& sniffers);

// What the watchdog remembers between checks, and the decisions of one check.
class WatchdogState {
 public:
  WatchdogState(std::vector<std::string> devices, std::string bindingText, bool ipv6, std::string initialBindings,
                WatchdogTimings timings = {});

  // Compares freshly resolved bindings ("" when unresolvable) with the last ones and keeps them.
  // Returns the give-up message, or "" to carry on.
  std::string CheckBindings(const std::string& current);

  // Takes the traffic flags (the request flag only when responses were seen) and reports the
  // minute on `pcap`. Returns the give-up message, or "" to carry on; `actionDue` is set when
  // the inactivity action is to run.
  std::string CheckActivity(const ActivityFlags& flags, health::checkin::State& pcap, bool& actionDue);

  const std::string& bindings() const { return last_; }
  int inactiveMinutes() const { return inactive_; }

 private:
  std::vector<std::string> devices_;
  std::string bindingText_;
  bool ipv6_;
  WatchdogTimings timings_;
  std::string last_;
  int unresolvable_ = 0;  // consecutive unresolvable checks
  int inactive_ = 0;      // consecutive checks without traffic
};

// Resolves the bindings from `devices` (the capture-device option as a one-entry list, or empty
// for every device), the configured binding text and the IPv6 choice, then checks once per
// interval the traffic of `sniffers`. On a quit request it schedules `endProcess` after the quit
// grace, stops every sniffer of the set and returns; on a give-up it schedules `endProcess` after
// the give-up grace, stops every sniffer of the set and returns once `quit` is closed. A panic
// ends only the watchdog, unless it follows the decision. Without an inactivity action traffic is
// not watched.
void Watchdog(std::vector<std::string> devices, std::string bindingText, bool ipv6,
              std::shared_ptr<WatchdogQuitChan> quit, std::shared_ptr<health::checkin::State> pcapState,
              InactivityAction inactivityAction, std::shared_ptr<SnifferSet> sniffers, EndProcess endProcess,
              WatchdogTimings timings = {});

// The driver's inactivity action: unless `dryRun`, sends the event "No TCP Captured" ("<agent>
// has not sniffed traffic for the past 61 minutes; restarting", level "info") to the API,
// reports "Error" on `pcapState` with the event's id (empty when sending failed) and sends the
// check-in of `checkins`. In dry-run only the "Error" is reported, with an empty text.
InactivityAction NoTrafficAction(std::shared_ptr<api::Client> client, uint64_t hostId, std::string agentName,
                                 bool dryRun, std::shared_ptr<health::checkin::State> pcapState,
                                 std::shared_ptr<health::checkin::Table> checkins);

}  // namespace qz::tcp
