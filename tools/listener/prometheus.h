#pragma once
// /metrics: what qz-listen receives, in Prometheus's text exposition format (version 0.0.4), served
// by a minimal HTTP/1.1 server on a thread of its own.
//
// A metric name becomes an exposition name with every byte outside [a-zA-Z0-9_] written "_" (and
// "_" in front of a leading digit); the host id is the label "host". Totals (type `d`, cumulative
// in the agent) are counters of their last value; per-second counts (type `c`) are counters of
// every count received since qz-listen started; both get the suffix "_total". Instant values
// (type `g`) and timings (type `t`, nanoseconds) are gauges of their last value.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "metric_table.h"

namespace qz::listen {

// "agents.qz_es_query.sniffer.count" -> "agents_qz_es_query_sniffer_count", "5xx" -> "_5xx".
std::string ExpositionName(std::string_view name);

struct ExpositionCounts {
  uint64_t observations = 0, malformed = 0;
};

// The whole exposition of `table`, families sorted by name. Two metric names that come out as one
// exposition name share a family; the first (by host and name) keeps a series and its type.
std::string RenderExposition(const MetricTable& table, const ExpositionCounts& counts);

// Serves GET (or HEAD) /metrics with the text `render` returns; other paths are 404, other methods
// 405. One connection at a time, closed after its answer; a client gets 5 seconds to send its
// request.
class MetricsServer {
 public:
  // Listens on "host:port" ("[v6]:port"; an empty host is every address; port 0 picks a free
  // one). Ends the process with status 2 and a message when it cannot.
  MetricsServer(const std::string& address, std::function<std::string()> render);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // "http://127.0.0.1:9464/metrics".
  const std::string& Url() const { return url_; }

 private:
  void serve();
  void answer(int fd);

  std::function<std::string()> render_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::string url_;
  std::thread thread_;
};

}  // namespace qz::listen
