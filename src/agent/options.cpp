#include "agent/options.h"

#include <fmt/format.h>

#include <cmath>
#include <type_traits>

#include "agent/identity.h"
#include "api/client.h"
#include "log/log.h"
#include "runtime/text.h"

namespace qz::agent {

config::Error TagDelimiters::Set(std::string_view text) {
  switch (text.size()) {
    case 0:
    case 2:
    case 4: text_ = std::string(text); return {};
    case 1: text_ = std::string(text) + " "; return {};
    default: return config::Error("invalid number of delimiters");
  }
}

void RegisterSnifferOptions(config::Config& cfg, SnifferOptions& o) {
  o.metricsAgentName = std::string(kMetricsAgentName);
  o.apiUri = api::DefaultBaseURL();
  for (const char* name :
       {"metrics-agent-name", "tag-with-conn-id-level", "robust-rate", "robust-timeout", "override-os-certs",
        "skip-certs", "sample-batch-size", "dump-file", "capture-mode", "binding-add-interfaces", "capture-subsampling",
        "subsample-scaling", "profiling", "fetch-config", "query-log-buffer-size", "pid-dir", "query-comment-pattern",
        "mysql-metrics-uri", "query-audit-pattern", "enable-audit-first-filter", "block-fanout",
        "autolimit-digest-rate",
        // of the query-metrics table, and two names that no option carries
        "query-log", "max-sample-length", "samples-per-interval", "sample-distribution-factor"})
    cfg.hidden.push_back(name);

  cfg.Add(o.metricsAgentName, "metrics-agent-name", "Metrics agent name, used for IPC (->querysamples, <-conndata)");
  cfg.Add(o.tagWithConnIdLevel, "tag-with-conn-id-level", "Tag each query with its connection id");
  cfg.Add(o.robustRate, "robust-rate", "Maximum permitted panics per second");
  cfg.Add(o.robustTimeout, "robust-timeout", "Maximum permitted time for exceeding --robust-rate");
  cfg.Add(o.aggrUri, "aggr-uri", "The URI of the Lumenor qz-aggregator agent");
  cfg.Add(o.proxyUri, "proxy-uri", "The URI for a http, https or socks5 proxy");
  cfg.Add(o.apiUri, "api-uri", "The URI of the Lumenor API");
  cfg.Add(o.overrideOsCerts, "override-os-certs",
          "Use embedded CA certificates instead of the ones supplied by the OS");
  cfg.Add(o.skipCerts, "skip-certs",
          "Make TLS accept any certificate presented by the server and any host name in that certificate");
  cfg.Add(o.aggrBinProto, "aggr-bin-proto", "Use the binary protocol when sending to qz-aggregator");
  cfg.Add(o.sampleBatchSize, "sample-batch-size", "DEPRECATED");
  cfg.Add(o.apiToken, "api-token", "The token to use for API communications");
  cfg.sensitive.insert("api-token");
  // A proxy address may carry a user name and password ("socks5://user:password@host:1080").
  cfg.sensitive.insert("proxy-uri");
  cfg.Add(o.queryObfuscation, "query-obfuscation",
          fmt::format("Obfuscate SQL: {}=raw, {}=digest, {}=checksum", 0, 1, 2));
  cfg.Add(o.dumpFile, "dump-file", "Read from this tcpdump file");
  cfg.Add(o.pcapHelper, "pcap-helper", "Fully qualified filename of the pcap helper binary for unprivileged operation");
  cfg.Add(o.captureDevice, "capture-device", "device to listen on; 'any' will listen on all in Linux");
  cfg.Add(o.captureMode, "capture-mode", "Mode to use in TCP sniffer: AUTO, ASYNC or SYNC");
  cfg.Add(o.captureBuflen, "capture-buflen", "Buffer size, in bytes, for the packet sniffer");
  cfg.Add(o.captureSnaplen, "capture-snaplen", "Maximum snapshot length to capture");
  cfg.Add(o.captureTimeout, "capture-timeout", "Maximum time to wait before emptying capture buffer");
  cfg.Add(o.supportIpv6, "support-ipv6", "Enable support for capturing IPv6 packets");
  cfg.Add(o.vlanLevel, "vlan-level", "Support this many VLAN tags in a packet");
  cfg.Add(o.vlanId, "vlan-id", "The first VLAN header should match this id");
  cfg.Add(o.bindingAddInterfaces, "binding-add-interfaces",
          "Comma separated additional bind strings formatted as interfaceRegex:port");
  cfg.Add(o.maxConn, "max-conn", "Track at most this many connections");
  cfg.Add(o.binding, "binding", "This is a list of comma separated bind strings as seen in /proc/net/tcp");
  cfg.Add(o.captureSubsampling, "capture-subsampling",
          "Capture one connection in 2**n. Default 2**0 = 1, so all connections");
  cfg.Add(o.subsampleScaling, "subsample-scaling", "Adjust stats to subsampling frequency");
  cfg.Add(o.logDir, "log-dir", "Directory where this program will write its log (for --log-type=file)");
  cfg.Add(o.logType, "log-type", "Output type for logging (file|syslog|stderr)");
  cfg.Add(o.logMaxSize, "log-max-size", "Max. size (in MB) for the log; zero to disable rotation");
  cfg.Add(o.logMaxBackups, "log-max-backups", "Max. number of logs to keep (0=infinite)");
  cfg.Add(o.profiling, "profiling",
          "Run the built-in profiler (gperftools) and send its profiles to the Lumenor API; "
          "the value is <type>/<interval>, e.g. cpu/30s");
  cfg.Add(o.fetchConfig, "fetch-config", "Fetch configuration from, and report it to, the API");
  cfg.Add(o.queryLogBufferSize, "query-log-buffer-size", "Buffer size, in bytes, for the query log.");
  cfg.Add(o.lockDir, "lock-dir", "Directory where this program will write its lock file");
  cfg.Add(o.pidDir, "pid-dir", "Directory where this program will write its PID file");
  cfg.Add(o.streamLengthLimit, "stream-length-limit",
          "Max. number of packets to track per stream per connection. (To cap memory/gc)");
  cfg.Add(o.disableSampling, "disable-sampling", "Do not take full-text samples of queries");
  cfg.Add(o.dynSampleText, "dyn-sample-text",
          "Allow dynamically enabling full query sampling when instructed by supervisor");
  cfg.Add(o.queryCommentPattern, "query-comment-pattern", "DEPRECATED");
  cfg.Add(o.maxDigestLength, "max-digest-length", "Max length of query text to be digested (-1=infinite)");
  cfg.Add(o.mysqlMetricsUri, "mysql-metrics-uri", "The URI of the Lumenor qz-mysql-metrics agent (DEPRECATED)");
  cfg.Add(o.runDir, "run-dir", "Base run directory for Lumenor's agents");
  cfg.Add(o.maxQuerySlots, "max-query-slots", "Max number of query digests to remember");
  cfg.Add(o.digestPfxCollapse, "digest-pfx-collapse",
          "List of comma separated prefixes that trigger aggresive digesting of the rest of the identifier");
  cfg.Add(o.queryWhitelistPattern, "query-whitelist-pattern",
          "Regular expression describing the queries that should be sampled. If not specified defaults to all "
          "queries. Operates independently of query-blacklist-pattern.");
  cfg.Add(o.queryBlacklistPattern, "query-blacklist-pattern",
          "Regular expression describing the queries that should not be sampled. If not specified defaults to no "
          "queries. Operates independently of query-whitelist-pattern.");
  cfg.Add(o.queryAuditPattern, "query-audit-pattern",
          "Regular expression describing the queries that should be audited. Queries that match this pattern "
          "will be sampled at the first occurrence.");
  cfg.Add(o.enableAuditFirstFilter, "enable-audit-first-filter", "Enable the audit-first query sample filter");
  cfg.Add(o.numProcs, "num-procs",
          "Maximum number of processor threads that may run the program's tasks at the same time");
  cfg.Add(o.digestQueueSize, "digest-queue-size",
          "The number of query digests to queue for sending to the api at a time. If more queries than this are "
          "seen in a second they will be discarded, and we will try to send the digest the next time we see the "
          "query.");
  cfg.Add(o.blockFanout, "block-fanout",
          "If set, don't let the fanout task drop query events when the downstream channel is full.");
  cfg.Add(o.debugQueries, "debug-queries", "csv list of query ids to debug");
  cfg.Add(o.autolimitDigestRate, "autolimit-digest-rate", "Automatically set digest levels to limit digest rate");
}

void RegisterQueryOptions(config::Config& cfg, QueryOptions& o) {
  for (const char* name :
       {"help-secret", "license", "disable-tagging", "disable-db-metrics", "disable-user-metrics",
        "disable-caller-metrics", "digest-stopwords", "tag-blacklist", "dry-run", "enable-cardinality-metrics",
        "max-cardinality-slots", "query-tags-period", "max-query-families"})
    cfg.hidden.push_back(name);

  cfg.Add(o.helpSecret, "help-secret", "Print all configuration options");
  cfg.Add(o.license, "license", "Print the usage terms of this program");
  cfg.Add(o.logLevel, "log-level",
          fmt::format("Logging level ({}, {}, ... {})", log::LevelName(0), log::LevelName(1), log::LevelName(6)));
  cfg.Add(o.disableTagging, "disable-tagging", "Disable query comment tagging feature");
  cfg.Add(o.disableDbMetrics, "disable-db-metrics", "Disable per-DB metrics for queries");
  cfg.Add(o.disableUserMetrics, "disable-user-metrics", "Disable per-user metrics for queries");
  cfg.Add(o.disableCallerMetrics, "disable-caller-metrics", "Disable per-host metrics for queries");
  cfg.Add(o.hostId, "host-id", "Perform work related to this host ID");
  cfg.Add(o.digestMetrics, "digest-metrics",
          "Digest numbers in database/schema/keyspace/table/collection/column/index names");
  cfg.Add(o.digestHexInObjectNames, "digest-hex-in-object-names",
          "Digest hex values in object names (disabling only supported in SQL dbs)");
  cfg.Add(o.digestStopwords, "digest-stopwords", "List of comma separated words that trigger digest truncation");
  cfg.Add(o.maxSampleSlots, "max-sample-slots", "Max number of families to simultaneously keep sample data for");
  cfg.Add(o.tagDelimiters, "tag-delimiters",
          "A 2-character string representing the delimiters between name-value pairs and tags, respectively");
  cfg.Add(o.maxTagSlots, "max-tag-slots", "Max number of query tags to remember in order to avoid sending duplicates");
  cfg.Add(o.tagDenylist, "tag-denylist", "List of comma separated tags to be ignored");
  cfg.Add(o.tagDenylist, "tag-blacklist", "DEPRECATED");
  cfg.Add(o.tagAllowlist, "tag-allowlist", "List of comma separated tags to be allowed");
  cfg.Add(o.enableQueryTags, "enable-query-tags", "Enable collecting and sending query tags to the API");
  cfg.Add(o.dryRun, "dry-run", "If enabled, writes to the API are muted");
  cfg.Add(o.maxAvgDigestRate, "max-avg-digest-rate", "Maximum number of digests to send on average");
  cfg.Add(o.enableCardinalityMetrics, "enable-cardinality-metrics", "DEPRECATED");
  cfg.Add(o.maxCardinalitySlots, "max-cardinality-slots", "DEPRECATED");
  cfg.Add(o.sampleInterval, "sample-interval", "Number of seconds between mandatory sampling (per family)");
  cfg.Add(o.sampleMinFamilyTime, "sample-min-family-time",
          "Minimum total family time in seconds to consider for sampling");
  cfg.Add(o.sampleRateLimit, "sample-rate-limit", "Minimum seconds between samples");
  cfg.Add(o.maxSampleLength, "max-sample-length", "Max length [truncation] for queries to be sampled");
  cfg.Add(o.maxImportantSampleLength, "max-important-sample-length",
          "Max length [truncation] for important queries to be sampled");
  cfg.Add(o.queryLog, "query-log",
          "CSV file to log queries as they are first seen. Logging is disabled if this parameter is empty.");
  cfg.Add(o.esQueryEvents, "es-query-events",
          "Decode every Elasticsearch request and answer into a query event, for per-query, per-index, "
          "per-verb and per-client metrics (throughput, time, p99 latency, rows, errors), query digests and "
          "samples. Costs CPU for every exchange (two to three times that of connection tracking alone) and "
          "a few hundred bytes per query family kept");
  cfg.Add(o.queryTagsPeriod, "query-tags-period", "Mean seconds between two sends of query tags to the API");
  cfg.Add(o.maxQueryFamilies, "max-query-families",
          "Max number of query families to keep metrics for; beyond it the least recently active are dropped");
}

namespace {

// Collects the first option found outside its range.
class rangeCheck {
 public:
  explicit rangeCheck(const config::Config& cfg) : current_(cfg.CurrentConfig()) {}

  template <class T>
  void Int(const char* name, T value, int64_t lo, int64_t hi) {
    bool ok;
    if constexpr (std::is_signed_v<T>) ok = value >= lo && value <= hi;
    else ok = value <= static_cast<uint64_t>(hi);  // lo is 0 for every unsigned option
    if (!ok) fail(name, fmt::format("must be from {} to {}", lo, hi));
  }
  void Float(const char* name, double value, double lo, double hi) {
    if (!std::isfinite(value) || value < lo || value > hi) fail(name, fmt::format("must be from {} to {}", lo, hi));
  }
  void Duration(const char* name, std::chrono::nanoseconds value, std::chrono::nanoseconds lo,
                std::chrono::nanoseconds hi) {
    if (value < lo || value > hi)
      fail(name, fmt::format("must be from {} to {}", runtime::FormatDuration(lo), runtime::FormatDuration(hi)));
  }
  runtime::Error Result() const { return err_; }

 private:
  void fail(const char* name, const std::string& range) {
    if (err_) return;
    auto it = current_.find(name);
    std::string value = it == current_.end() ? "" : it->second.Value;
    std::string source = it == current_.end() || it->second.Source.empty() ? "default" : it->second.Source;
    err_ = runtime::Error(
        fmt::format("invalid value {} for flag -{} (set by {}): {}", runtime::Quote(value), name, source, range));
  }

  config::CurrentOptions current_;
  runtime::Error err_;
};

}  // namespace

runtime::Error CheckOptionRanges(const config::Config& cfg, const Options& options) {
  using namespace std::chrono_literals;
  const SnifferOptions& s = options.sniffer;
  const QueryOptions& q = options.query;
  // The largest sketch the query metrics can make (max-sample-slots, max-tag-slots).
  constexpr int64_t kMaxSketchKeys = 1048588;
  rangeCheck c(cfg);

  // Capture side, in table order.
  c.Int("tag-with-conn-id-level", s.tagWithConnIdLevel, 0, 255);
  c.Float("robust-rate", s.robustRate, 0, 1e6);
  c.Duration("robust-timeout", s.robustTimeout, 0s, 24h);
  c.Int("sample-batch-size", s.sampleBatchSize, 0, 1000000);
  c.Int("query-obfuscation", s.queryObfuscation, 0, 2);
  c.Int("capture-buflen", s.captureBuflen, 65536, int64_t{1} << 30);  // libpcap takes an int
  c.Int("capture-snaplen", s.captureSnaplen, 64, 262144);             // libpcap's largest
  c.Int("capture-timeout", s.captureTimeout, 0, 60000);               // milliseconds
  c.Int("vlan-level", s.vlanLevel, 0, 8);
  c.Int("vlan-id", s.vlanId, 0, 4095);
  // Each tracked connection costs table room and buffers; a million is beyond any one server.
  c.Int("max-conn", s.maxConn, 1, 1000000);
  // The filter subsamples by the low byte of the client port: 2**8 is as far as it goes, and the
  // statistics are scaled by the same power.
  c.Int("capture-subsampling", s.captureSubsampling, 0, 8);
  c.Int("log-max-size", s.logMaxSize, 0, 1000000);  // MB
  c.Int("log-max-backups", s.logMaxBackups, 0, 10000);
  c.Int("query-log-buffer-size", s.queryLogBufferSize, 0, int64_t{64} << 20);
  // 0 turns the cap on the packets buffered per stream off, as the option's operators know it.
  c.Int("stream-length-limit", s.streamLengthLimit, 0, 100000);
  c.Int("max-digest-length", s.maxDigestLength, -1, 65000);  // -1: the largest
  c.Int("max-query-slots", s.maxQuerySlots, 1, 1000000);
  c.Int("num-procs", s.numProcs, 1, 1024);
  c.Int("digest-queue-size", s.digestQueueSize, 1, 100000);

  // Query-metrics side.
  c.Int("log-level", q.logLevel, 0, 7);
  c.Int("max-sample-slots", q.maxSampleSlots, 0, kMaxSketchKeys);
  c.Int("max-tag-slots", q.maxTagSlots, 1, kMaxSketchKeys);
  c.Float("max-avg-digest-rate", q.maxAvgDigestRate, 0, 1e6);
  c.Int("max-cardinality-slots", q.maxCardinalitySlots, 0, kMaxSketchKeys);
  c.Float("sample-interval", q.sampleInterval, 0, 7 * 86400);
  c.Float("sample-min-family-time", q.sampleMinFamilyTime, 0, 86400);
  c.Int("sample-rate-limit", q.sampleRateLimit, 0, 1000000);
  c.Int("max-sample-length", q.maxSampleLength, -1, 63488);  // -1: the largest
  c.Int("max-important-sample-length", q.maxImportantSampleLength, -1, 63488);
  c.Int("query-tags-period", q.queryTagsPeriod, 0, 3600);
  // A query family's metrics cost a few hundred bytes: a million is some hundreds of MB.
  c.Int("max-query-families", q.maxQueryFamilies, 1, 1000000);
  return c.Result();
}

}  // namespace qz::agent
