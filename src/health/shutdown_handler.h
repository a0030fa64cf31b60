#pragma once
// The agent's answer to SIGHUP, SIGINT and SIGTERM: send a shutdown event to the API, waiting
// for it at most 5.5 s, log "<agent> version <v> exiting on <signal> [event:sent]" (or
// "[event:timeout]") and have the agent end the process with status 0. The driver's orderly
// shutdown does not run on a signal.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qz::api {
class Client;
}

namespace qz::health {

inline constexpr std::chrono::milliseconds kShutdownEventTimeout{5500};

// Takes the three signals and, on the calling task, handles each one that arrives, ending with a
// call of `endProcess` (the agent's exit, which does not return). `eventTimeout` is shortened only
// by tests.
void HandleStandardSignals(std::shared_ptr<api::Client> client, uint64_t hostId, std::string agentName,
                           std::string version, std::function<void()> endProcess,
                           std::chrono::milliseconds eventTimeout = kShutdownEventTimeout);

}  // namespace qz::health
