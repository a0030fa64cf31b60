// The entry of qz-es-query: panic guard, identity, configuration and start-up checks, then the
// agent driver; status 0 when the driver returns.
#include <algorithm>
#include <memory>

#include "agent/config_init.h"
#include "agent/driver.h"
#include "agent/fatal.h"
#include "agent/startup.h"
#include "build_version.h"
#include "log/log.h"
#include "log/rand.h"
#include "proto/handlers.h"
#include "runtime/signals.h"
#include "sys/core_dumps.h"

int main(int argc, char** argv) {
  qz::sys::NoCoreDumps();
  qz::runtime::IgnoreBrokenPipes();
  // Identifiers (of events) come from the secure random source: when it fails one could repeat,
  // so the agent ends with status 1 rather than send it.
  qz::log::SetRandFailure([](const qz::log::Error& err) { qz::log::Fatalln(err.text()); });
  qz::agent::CatchPanic([&] {
    qz::config::Config::SetProcessArguments(argc, argv);
    // Both live until the process ends; later start-up steps and tasks read them.
    static qz::config::Config cfg;
    static qz::agent::Options options;
    qz::agent::SetIdentity(cfg, QZ_BUILD_VERSION);
    qz::agent::ConfigInit(cfg, options);
    static const qz::agent::Settings settings = qz::agent::StartupChecks(cfg, options);
    // The query events of every connection's handler, read by the run's query pipeline.
    auto queryEvents = std::make_shared<qz::query::QueryEventChan>(qz::query::kQueryEventQueueCapacity);
    // With es-query-events each Elasticsearch exchange becomes a query event; without it the
    // handler only follows the exchanges' timing.
    const qz::proto::HandlerSettings handlers{
        .events = queryEvents,
        .queryEvents = options.query.esQueryEvents,
        .maxDigestLength = options.sniffer.maxDigestLength,
        .maxTextLength = std::max(options.query.maxSampleLength, options.query.maxImportantSampleLength)};
    qz::agent::RunSnifferAgent(false, qz::proto::NewHandlerFactory(qz::proto::kElasticsearchHandler, handlers),
                               queryEvents, handlers.tally, cfg, options, settings);
  });
  // Tasks that live as long as the process (the signal handler, the profiler) are still
  // running: end without running static destructors under them.
  qz::log::Exit(0);
}
