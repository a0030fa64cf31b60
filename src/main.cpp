// The entry of qz-es-query: panic guard, identity, configuration, then the agent.
#include "agent/config_init.h"
#include "build_version.h"
#include "log/log.h"
#include "runtime/fatal.h"
#include "runtime/signals.h"

int main(int argc, char** argv) {
  qz::runtime::IgnoreBrokenPipes();
  qz::runtime::CatchPanic([&] {
    qz::config::Config::SetProcessArguments(argc, argv);
    // Both live until the process ends; later start-up steps and tasks read them.
    static qz::config::Config cfg;
    static qz::agent::Options options;
    qz::agent::SetIdentity(cfg, QZ_BUILD_VERSION);
    qz::agent::ConfigInit(cfg, options);
    qz::log::Fatalln(
        "qz-es-query cannot run yet: the start-up checks and the agent driver that wire the capture, "
        "the API and the telemetry together are not part of this build (qz-replay runs the packet path "
        "on a capture file)");
  });
  return 0;
}
