#pragma once
// The agent's answer to SIGHUP, SIGINT and SIGTERM: send a shutdown event to the API, waiting
// for it at most 5.5 s, log "<agent> version <v> exiting on <signal> [event:sent]" (or
// "[event:timeout]") and end the process with status 0. The driver's orderly shutdown does not
// run on a signal.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace qz::api {
class Client;
}

namespace qz::health {

inline constexpr std::chrono::milliseconds kShutdownEventTimeout{5500};

// Takes the three signals and, on the calling task, handles the first one that arrives; never
// returns once a signal came. `eventTimeout` is shortened only by tests.
void HandleStandardSignals(std::shared_ptr<api::Client> client, uint64_t hostId,
                           std::string agentName, std::string version,
                           std::chrono::milliseconds eventTimeout = kShutdownEventTimeout);

}  // namespace qz::health
