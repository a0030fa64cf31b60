#include "tcp/watchdog.h"

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "api/client.h"
#include "capture/network_devices.h"
#include "log/log.h"
#include "runtime/panic.h"
#include "runtime/task.h"
#include "runtime/text.h"
#include "tcp/connection_sniffer.h"

namespace qz::tcp {

namespace {

// Runs `endProcess` after `delay`, whatever the rest of the agent is doing.
void scheduleEnd(std::chrono::nanoseconds delay, EndProcess endProcess) {
  runtime::Task("watchdogExit", [delay, endProcess = std::move(endProcess)] {
    std::this_thread::sleep_for(delay);
    endProcess();
  }).detach();
}

// Breaks every sniffer's loop on a task of its own, so that the watchdog never waits on the
// sniffer lock.
void stopAllSniffers(const std::shared_ptr<SnifferSet>& sniffers) {
  runtime::Task("nukeAllSniffers", [sniffers] { sniffers->StopAll(); }).detach();
}

}  // namespace

ActivityFlags SnifferActivity(const std::shared_ptr<SnifferSet>& sniffers) {
  return ActivityFlags{[sniffers] { return sniffers->TakeResponseActivity(); },
                       [sniffers] { return sniffers->TakeRequestActivity(); }};
}

WatchdogState::WatchdogState(std::vector<std::string> devices, std::string bindingText, bool ipv6,
                             std::string initialBindings, WatchdogTimings timings)
    : devices_(std::move(devices)),
      bindingText_(std::move(bindingText)),
      ipv6_(ipv6),
      timings_(timings),
      last_(std::move(initialBindings)) {}

std::string WatchdogState::CheckBindings(const std::string& current) {
  auto changed = [&](const std::string& to) {
    return fmt::format("Bindings ({}/{}/{}) changed from {{{}}} to {{{}}}", runtime::FormatList(devices_), bindingText_,
                       runtime::FormatBool(ipv6_), last_, to);
  };
  if (!current.empty()) {
    unresolvable_ = 0;
    if (last_.empty() || last_ == current) {
      last_ = current;
      return "";
    }
    return changed(current);
  }
  // Unresolvable: the last known bindings stay; only a long run of these gives up.
  bool giveUp = unresolvable_ >= timings_.unresolvableChecks;
  ++unresolvable_;
  if (!giveUp) return "";
  return last_.empty() ? "Could not resolve bindings" : changed("unresolvable");
}

std::string WatchdogState::CheckActivity(const ActivityFlags& flags, health::checkin::State& pcap, bool& actionDue) {
  // A minute with responses only leaves the request flag for the next minute.
  bool traffic = flags.takeResponse() && flags.takeRequest();
  if (traffic) {
    pcap.Ok();
    inactive_ = 0;
    return "";
  }
  if (inactive_ > 0) pcap.Error("");
  ++inactive_;
  if (inactive_ < timings_.inactiveMinutes) {
    log::Debugln("Network watchdog inactivityMinutes =", inactive_);
    return "";
  }
  actionDue = true;
  return fmt::format("No sniffer activity in {} minutes, forcing agent exit", inactive_);
}

void Watchdog(std::vector<std::string> devices, std::string bindingText, bool ipv6,
              std::shared_ptr<WatchdogQuitChan> quit, std::shared_ptr<health::checkin::State> pcapState,
              InactivityAction inactivityAction, std::shared_ptr<SnifferSet> sniffers, EndProcess endProcess,
              WatchdogTimings timings) {
  const ActivityFlags activity = SnifferActivity(sniffers);
  std::atomic<bool> exiting{false};
  try {
    WatchdogState state(devices, bindingText, ipv6, capture::computeCurrentBindings(devices, bindingText, ipv6),
                        timings);
    auto next = std::chrono::steady_clock::now() + timings.interval;
    log::Debugln("Network watchdog started");
    for (;;) {
      auto remaining = next - std::chrono::steady_clock::now();
      if (remaining > std::chrono::nanoseconds::zero()) {
        auto got = quit->recvFor(remaining);
        if (got || quit->closed()) {
          log::Debugln("Network watchdog was asked to quit");
          exiting = true;
          scheduleEnd(timings.quitGrace, endProcess);
          stopAllSniffers(sniffers);
          return;
        }
        if (std::chrono::steady_clock::now() < next) continue;  // woken early: wait on
      }
      // A check that overran a whole interval does not leave a backlog of checks behind it.
      next += timings.interval;
      if (auto now = std::chrono::steady_clock::now(); next <= now) next = now + timings.interval;

      std::string message = state.CheckBindings(capture::computeCurrentBindings(devices, bindingText, ipv6));
      bool actionDue = false;
      if (inactivityAction && pcapState) {
        std::string quiet = state.CheckActivity(activity, *pcapState, actionDue);
        if (message.empty()) message = std::move(quiet);
      }
      if (message.empty()) continue;

      log::Warnln(message);
      exiting = true;
      scheduleEnd(timings.giveUpGrace, endProcess);
      if (actionDue) inactivityAction();
      stopAllSniffers(sniffers);
      while (quit->recv()) {
      }
      log::Debugln("BreakLoop worked");
      return;
    }
  } catch (...) {
    // Once the watchdog has decided to end the process, a failure only makes that happen now.
    if (exiting) {
      endProcess();
      return;
    }
    log::Warnln("Network watchdog ended by a panic:", runtime::DescribeException(std::current_exception()));
  }
}

InactivityAction NoTrafficAction(std::shared_ptr<api::Client> client, uint64_t hostId, std::string agentName,
                                 bool dryRun, std::shared_ptr<health::checkin::State> pcapState,
                                 std::shared_ptr<health::checkin::Table> checkins) {
  return [client = std::move(client), hostId, agentName = std::move(agentName), dryRun,
          pcapState = std::move(pcapState), checkins = std::move(checkins)] {
    if (dryRun) {
      pcapState->Error("");
      return;
    }
    api::Event event = api::NewEvent(hostId, "No TCP Captured", "info",
                                     fmt::format("{} has not sniffed traffic for the past {} minutes; restarting",
                                                 agentName, kInactiveMinutesLimit));
    api::Reply reply = client->Events.Create(event);
    pcapState->Error(reply.err ? "" : event.UUID);
    checkins->Send(hostId);
  };
}

}  // namespace qz::tcp
