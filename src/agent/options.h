#pragma once
// The agent's two option tables: the capture side (registered first) and the query-metrics side.
// Each field holds its option's default until the configuration engine fills it; later start-up
// steps and the driver read the fields directly.
#include <chrono>
#include <cstdint>
#include <string>

#include "config/config.h"
#include "runtime/result.h"

namespace qz::agent {

// The tag-delimiter setting: the first character separates a tag's name from its value, the
// second one name-value pair from the next. Empty stays empty, one character gets a blank
// appended, two or four characters are kept; other lengths fail with "invalid number of
// delimiters".
class TagDelimiters : public config::Value {
 public:
  explicit TagDelimiters(std::string text) : text_(std::move(text)) {}
  config::Error Set(std::string_view text) override;
  std::string String() const override { return text_; }

 private:
  std::string text_;
};

// Capture side, in registration order.
struct SnifferOptions {
  std::string metricsAgentName;  // set from the identity
  uint64_t tagWithConnIdLevel = 0;
  double robustRate = 1;
  std::chrono::nanoseconds robustTimeout = std::chrono::seconds(5);
  config::StringSlice aggrUri{{"{RUNDIR}/lumenor/qz-aggregator/ipc.gob", "127.0.0.1:8034"}};
  std::string proxyUri;
  std::string apiUri;  // the build's default API endpoint
  bool overrideOsCerts = false;
  bool skipCerts = false;
  bool aggrBinProto = true;
  int64_t sampleBatchSize = 0;
  std::string apiToken;
  int64_t queryObfuscation = 0;
  std::string dumpFile;
  std::string pcapHelper;
  std::string captureDevice;
  std::string captureMode = "sync";
  int64_t captureBuflen = 8388608;
  int64_t captureSnaplen = 65552;
  int64_t captureTimeout = 0;
  config::StringChoose supportIpv6{{{"auto", 0}, {"false", 1}, {"true", 2}}, "auto"};
  int64_t vlanLevel = 0;
  int64_t vlanId = 0;
  std::string bindingAddInterfaces;
  int64_t maxConn = 8000;
  std::string binding;
  uint64_t captureSubsampling = 0;
  bool subsampleScaling = true;
  std::string logDir = "/var/log/lumenor/";
  std::string logType = "file";
  int64_t logMaxSize = 50;
  int64_t logMaxBackups = 5;
  std::string profiling;
  bool fetchConfig = true;
  int64_t queryLogBufferSize = 4096;
  // Not below the world-writable /run/lock, where any user could make the directory first and
  // hold the lock or plant links in it; the unit gives the same directory to its dynamic user.
  std::string lockDir = "/run/qz-es-query";
  std::string pidDir = "/var/run";
  int64_t streamLengthLimit = 400;
  bool disableSampling = false;
  bool dynSampleText = false;
  std::string queryCommentPattern;
  int64_t maxDigestLength = 2048;
  std::string mysqlMetricsUri;
  std::string runDir = "/var/run/lumenor";
  int64_t maxQuerySlots = 20000;
  config::StringSlice digestPfxCollapse;
  std::string queryWhitelistPattern;
  std::string queryBlacklistPattern;
  std::string queryAuditPattern;
  bool enableAuditFirstFilter = false;
  int64_t numProcs = 1;
  int64_t digestQueueSize = 500;
  bool blockFanout = false;
  std::string debugQueries;
  bool autolimitDigestRate = true;
};

// Query-metrics side, in registration order.
struct QueryOptions {
  bool helpSecret = false;
  bool license = false;
  int64_t logLevel = 4;
  bool disableTagging = false;
  bool disableDbMetrics = false;
  bool disableUserMetrics = false;
  bool disableCallerMetrics = false;
  uint64_t hostId = 0;
  bool digestMetrics = true;
  bool digestHexInObjectNames = true;
  config::StringSlice digestStopwords;
  int64_t maxSampleSlots = 7500;
  TagDelimiters tagDelimiters{"= "};
  int64_t maxTagSlots = 1000000;
  config::StringSlice tagDenylist{{"uuid"}};  // also option tag-blacklist
  config::StringSlice tagAllowlist;
  bool enableQueryTags = true;
  bool dryRun = false;
  double maxAvgDigestRate = 10;
  bool enableCardinalityMetrics = false;
  int64_t maxCardinalitySlots = 0;
  double sampleInterval = 360;
  double sampleMinFamilyTime = 1;
  int64_t sampleRateLimit = 120;
  int64_t maxSampleLength = 4096;
  int64_t maxImportantSampleLength = 16384;
  std::string queryLog;
  bool esQueryEvents = false;
  // Mean seconds between two sends of query tags to the API. Only tests change it: the product
  // keeps 60.
  int64_t queryTagsPeriod = 60;
  int64_t maxQueryFamilies = 20000;  // the family metrics' default
};

struct Options {
  SnifferOptions sniffer;
  QueryOptions query;
};

// Checks every numeric option of both tables against the range it can sanely take, whichever
// source set it. The first one outside names the option, its value, its source and the range:
// "invalid value "0" for flag -max-conn (set by cmdline): must be from 1 to 1000000".
runtime::Error CheckOptionRanges(const config::Config& cfg, const Options& options);

// Appends the capture side's hidden names, registers its table and marks api-token sensitive.
void RegisterSnifferOptions(config::Config& cfg, SnifferOptions& o);
// Appends the query-metrics side's hidden names and registers its table.
void RegisterQueryOptions(config::Config& cfg, QueryOptions& o);

}  // namespace qz::agent
