// Runs the agent's shutdown handler against the API at argv[1], with the event time-out of argv[2]
// milliseconds, until a signal ends the process.
#include <cstdlib>

#include "api/client.h"
#include "health/shutdown_handler.h"
#include "log/log.h"

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  qz::api::SetBaseURL(argv[1]);
  auto client = qz::api::NewClient("test-token");
  qz::health::HandleStandardSignals(
      client, 42, "qz-es-query", "1.9.124", [] { qz::log::Exit(0); }, std::chrono::milliseconds(std::atoi(argv[2])));
  return 1;  // the handler has the process ended
}
