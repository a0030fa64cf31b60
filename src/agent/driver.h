#pragma once
// The agent driver: once the configuration is complete it starts the run's task groups (health,
// reporting, query pipeline, capture) one after another, runs the capture, and, when the capture
// ends, stops the groups in reverse so that the last samples still reach the aggregator.
#include <memory>

#include "agent/options.h"
#include "agent/startup.h"
#include "config/config.h"
#include "http/exchange_decoder.h"
#include "query/query_event.h"
#include "tcp/connection_handler.h"

namespace qz::agent {

// Runs the agent and returns when it is done (the process then ends with status 0). The handlers
// made by `handlerFactory` send on `queryEvents`, which the run's query pipeline reads and closes
// when the capture has ended, and count in `decoderTally` what they could not follow, which the
// run's statistics report. Signals, the watchdog and forced exits end the process from other
// tasks instead.
void RunSnifferAgent(bool synResponseSampling, tcp::TcpConnectionHandlerFactory handlerFactory,
                     std::shared_ptr<query::QueryEventChan> queryEvents,
                     std::shared_ptr<const http::Tally> decoderTally, config::Config& cfg, const Options& options,
                     const Settings& settings);

}  // namespace qz::agent
