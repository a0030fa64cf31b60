#pragma once
// The agent driver: once the configuration is complete it takes the single-instance lock, starts
// the one-second ticker and every reporting task, wires them with queues, creates one connection
// sniffer per capture source and runs the capture, and, when the capture ends, stops everything
// in a fixed order so that the last samples still reach the aggregator.
#include <memory>

#include "agent/options.h"
#include "agent/startup.h"
#include "config/config.h"
#include "query/query_event.h"
#include "tcp/connection_handler.h"

namespace qz::agent {

// The query-event queue every protocol handler sends on (capacity 1024), made before the entry
// runs.
std::shared_ptr<query::QueryEventChan> QueryEvents();

// Runs the agent and returns when it is done (the process then ends with status 0). Signals,
// the watchdog and forced exits end the process from other tasks instead.
void RunSnifferAgent(bool synResponseSampling, tcp::TcpConnectionHandlerFactory handlerFactory,
                     config::Config& cfg, const Options& options, const Settings& settings);

}  // namespace qz::agent
