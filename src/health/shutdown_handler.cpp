#include "health/shutdown_handler.h"

#include <fmt/format.h>

#include "api/client.h"
#include "health/checkin.h"
#include "log/log.h"
#include "runtime/chan.h"
#include "runtime/signals.h"
#include "runtime/task.h"

namespace qz::health {

void HandleStandardSignals(std::shared_ptr<api::Client> client, uint64_t hostId, std::string agentName,
                           std::string version, std::function<void()> endProcess,
                           std::chrono::milliseconds eventTimeout) {
  runtime::HandleStandardSignals([=](int signal) {
    const auto deadline = std::chrono::steady_clock::now() + eventTimeout;
    const std::string name = runtime::SignalName(signal);
    // The event goes from a task of its own so that a slow API cannot hold the exit back.
    auto done = std::make_shared<runtime::Chan<bool>>(1);
    std::string message = fmt::format("{} {} stopped: signal received ({})", agentName, version, name);
    runtime::Task("SendShutdownEvent", [=] {
      checkin::SendShutdownEvent(*client, hostId, message);
      done->send(true);
    }).detach();
    bool sent = done->recvFor(deadline - std::chrono::steady_clock::now()).has_value();
    log::Println(agentName, "version", version, "exiting on", name, sent ? "[event:sent]" : "[event:timeout]", "");
    endProcess();
  });
}

}  // namespace qz::health
