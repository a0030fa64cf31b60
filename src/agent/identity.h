#pragma once
// The agent's identity, fixed at entry before anything else runs.
#include <string_view>

namespace qz::agent {

inline constexpr std::string_view kAgentName = "qz-es-query";
inline constexpr std::string_view kAgentVersion = "1.9.124";
inline constexpr std::string_view kConfigFiles = "/etc/lumenor/qz-es-query.conf,/etc/lumenor/global.conf";
inline constexpr std::string_view kEnvPrefix = "QZ";
inline constexpr std::string_view kSynopsis =
    "the Lumenor query agent for Elasticsearch: it watches the server's network traffic, follows "
    "client connections and reports telemetry to the local qz-aggregator agent and health to the "
    "Lumenor API";
// Default of option metrics-agent-name: the metrics agent of the same database (peer channel).
inline constexpr std::string_view kMetricsAgentName = "do-zo-vodador";
// Metric names of this agent begin with "agents." and this key.
inline constexpr std::string_view kMetricKey = "qz_es_query";
// Tag of per-family error metric names.
inline constexpr std::string_view kDatabaseType = "es";
// Copied into every connection sniffer.
inline constexpr bool kReportIncompletePayload = true;

}  // namespace qz::agent
