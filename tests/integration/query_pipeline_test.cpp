// The query pipeline of the built agent over the recorded Elasticsearch session
// (tests/fixtures/es_query_session.pcap) with the query-event mode on: the family metrics that reach
// the aggregator, the digests and query tags that reach the API, the query samples the Go metrics
// agent decodes, and the sampling counters. What the capture holds is read by es_exchanges.py, a
// reader of its own that shares nothing with the agent's code.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "support/metrics_agent_peer.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qz::testing::AgentTest;
using qz::testing::MetricsAgentPeer;
using qz::testing::ReadFile;
using qz::testing::WaitUntil;

const std::string kQueryCapture = QZ_SOURCE_DIR "/tests/fixtures/es_query_session.pcap";

// The exchanges of a capture, in order (see es_exchanges.py for the fields); with `seen`, those
// whose request begins in that capture of the same traffic.
std::vector<json> ReadExchanges(const std::string& capture, const std::string& seen = "") {
  std::string cmd = "/usr/bin/python3 " QZ_SOURCE_DIR "/tests/integration/es_exchanges.py " + capture + " 9200 " + seen;
  std::vector<json> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  if (::pclose(p) != 0) return std::vector<json>{};
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
  return out;
}

const std::vector<json>& Exchanges() {
  static const std::vector<json> exchanges = ReadExchanges(kQueryCapture);
  return exchanges;
}

// A metric name component as the aggregator's naming rule makes it: letters lowered, letters,
// digits and "?" kept, any other run of bytes one "_" (none at the start).
std::string Scrub(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?') {
      out += c;
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  return out;
}

std::string HexId(const json& x) { return fmt::format("{:016x}", std::stoull(x["id"].get<std::string>())); }

struct Point {
  std::string name;
  double value;
  std::string type;
  int64_t ts;
};

std::vector<Point> Telemetry(const std::string& file) {
  std::vector<Point> points;
  std::istringstream lines(ReadFile(file));
  for (std::string line; std::getline(lines, line);) {
    auto o = json::parse(line, nullptr, false);
    if (o.is_object() && o.contains("name"))
      points.push_back({o["name"], o["value"].get<double>(), o["type"], o["ts"].get<int64_t>()});
  }
  return points;
}

bool IsFamilyMetric(const std::string& name) {
  for (const char* prefix :
       {"host.queries.", "host.totals.queries", "host.dbs.", "host.users.", "host.callers.", "host.verbs."})
    if (name.rfind(prefix, 0) == 0) return true;
  return false;
}

// What one family saw over the whole capture.
struct Family {
  uint64_t count = 0, timeUs = 0, rowsSent = 0, errors = 0;
  std::map<std::string, uint64_t> codes;
  std::set<double> latenciesUs;
  bool withKind = false;  // the database kind "es" in its error metrics
};

std::map<std::string, Family> ExpectedFamilies(bool userMetrics, const std::vector<json>& exchanges = Exchanges()) {
  std::map<std::string, Family> families;
  for (const auto& x : exchanges) {
    std::string index = x["index"], user = x["user"], action = x["action"];
    std::vector<std::pair<std::string, bool>> prefixes = {
        {"host.totals.queries", true},
        {fmt::format("host.queries.{}.{}", action[0], HexId(x)), true},
        {"host.dbs." + (index.empty() ? std::string("unknown_database") : Scrub(index)), false},
        {"host.callers." + Scrub(x["client_host"].get<std::string>()), false},
        {"host.verbs." + Scrub(x["verb"].get<std::string>()), false},
    };
    if (userMetrics && !user.empty()) prefixes.push_back({"host.users." + Scrub(user), false});
    for (const auto& [prefix, withKind] : prefixes) {
      Family& f = families[prefix];
      f.withKind = withKind;
      ++f.count;
      f.timeUs += x["duration_us"].get<uint64_t>();
      f.rowsSent += x["hits"].get<uint64_t>();
      f.latenciesUs.insert(x["duration_us"].get<double>());
      if (std::string error = x["error"]; !error.empty()) {
        ++f.errors;
        ++f.codes[Scrub(error)];
      }
    }
  }
  return families;
}

// The per-second count metrics of the families, summed over the run, and the latency bands.
std::map<std::string, double> ExpectedCounts(const std::map<std::string, Family>& families,
                                             const std::vector<json>& exchanges = Exchanges()) {
  std::map<std::string, double> want;
  for (const auto& [prefix, f] : families) {
    want[prefix + ".tput"] = static_cast<double>(f.count);
    want[prefix + ".time_us"] = static_cast<double>(f.timeUs);
    if (f.rowsSent) want[prefix + ".rows_sent.tput"] = static_cast<double>(f.rowsSent);
    if (f.errors) {
      want[prefix + ".errors.tput"] = static_cast<double>(f.errors);
      if (f.withKind) want[prefix + ".errors.es.tput"] = static_cast<double>(f.errors);
    }
    for (const auto& [code, n] : f.codes) {
      want[prefix + ".errors." + code + ".tput"] = static_cast<double>(n);
      if (f.withKind) want[prefix + ".errors.es." + code + ".tput"] = static_cast<double>(n);
    }
  }
  // Upper bounds in microseconds; a latency falls into the first band whose bound is not below it.
  const std::vector<std::string> labels = {"0us",      "100us",    "500us",     "1000us",  "5000us",
                                           "10000us",  "20000us",  "40000us",   "80000us", "160000us",
                                           "320000us", "640000us", "1000000us", "inf"};
  const double bounds[] = {100, 500, 1000, 5000, 10000, 20000, 40000, 80000, 160000, 320000, 640000, 1000000};
  auto pad = [](const std::string& s) { return std::string(9 - std::min<size_t>(9, s.size()), '0') + s; };
  for (size_t band = 0; band < 13; ++band) {
    std::string upper = band == 12 ? "inf" : pad(labels[band + 1]);
    want["host.totals.queries.latency.band_" + pad(labels[band]) + "_" + upper + ".count"] = 0;
  }
  for (const auto& x : exchanges) {
    double us = x["duration_us"];
    size_t band = 0;
    while (band < 12 && bounds[band] < us) ++band;
    std::string upper = band == 12 ? "inf" : pad(labels[band + 1]);
    want["host.totals.queries.latency.band_" + pad(labels[band]) + "_" + upper + ".count"] += 1;
  }
  return want;
}

class QueryPipelineTest : public AgentTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(Exchanges().size(), 14u) << "the capture's reader failed";
    AgentTest::SetUp();
  }
  // Runs the agent over the capture; once it has ended, waits until the aggregator has written
  // out all that the agent sent.
  int Run(std::vector<std::string> extra, const std::string& capture = kQueryCapture) {
    extra.push_back("-dump-file=" + capture);
    int status = RunAgent(extra);
    EXPECT_TRUE(aggregator->WaitForSenderEnded()) << ReadFile(Path("telemetry.jsonl"));
    return status;
  }
  // The records of every PUT /v2/queries, by kind: digests carry a digest text, tags a tag map.
  std::vector<json> QueryRecords(const char* field) {
    std::vector<json> found;
    for (const auto& r : RequestsTo("PUT", "/v2/queries"))
      for (const auto& record : r["json"])
        if (record.contains(field) && !record[field].empty()) found.push_back(record);
    return found;
  }
};

TEST_F(QueryPipelineTest, FamilyMetricsAddUpToTheExchangesOfTheCapture) {
  ASSERT_EQ(Run({"-es-query-events"}), 0) << out;
  auto points = Telemetry(Path("telemetry.jsonl"));
  auto families = ExpectedFamilies(true);

  std::map<std::string, double> counts;
  std::map<std::string, std::vector<double>> p99;
  for (const auto& p : points) {
    if (!IsFamilyMetric(p.name) || p.name == "host.totals.queries.digest_truncated.tput") continue;
    EXPECT_EQ(p.type, "c") << p.name;
    const std::string suffix = ".p99_latency_us";
    if (p.name.size() > suffix.size() && p.name.ends_with(suffix))
      p99[p.name.substr(0, p.name.size() - suffix.size())].push_back(p.value);
    else counts[p.name] += p.value;
  }
  EXPECT_EQ(counts, ExpectedCounts(families)) << ReadFile(Path("telemetry.jsonl"));

  // Every counted event feeds its families' quantile streams. Which second an exchange falls in
  // depends on how fast the file is read, but every family gets a p99 in each second it counted
  // something, each one of its latencies; and with under a hundred values a second the p99 is the
  // second's largest, so the largest over the run is the family's largest latency.
  for (const auto& [family, f] : families) {
    ASSERT_TRUE(p99.contains(family)) << family << " has no p99";
    for (double v : p99[family]) EXPECT_TRUE(f.latenciesUs.contains(v)) << family << " " << v;
    EXPECT_EQ(*std::max_element(p99[family].begin(), p99[family].end()), *f.latenciesUs.rbegin()) << family;
  }
  EXPECT_EQ(p99.size(), families.size());

  auto last = aggregator->Values();
  EXPECT_EQ(last["agents.qz_es_query.queries.tput"], std::make_pair(14.0, std::string("d")));
  EXPECT_EQ(last["host.totals.queries.digest_truncated.tput"], std::make_pair(0.0, std::string("d")));
}

// The per-second count metrics of the families over a run, summed.
std::map<std::string, double> FamilyCounts(const std::vector<Point>& points) {
  std::map<std::string, double> counts;
  for (const auto& p : points) {
    if (!IsFamilyMetric(p.name) || p.name == "host.totals.queries.digest_truncated.tput" ||
        p.name.ends_with(".p99_latency_us"))
      continue;
    counts[p.name] += p.value;
  }
  return counts;
}

// Connections the agent meets in mid-stream (tests/fixtures/make_es_streams.py): every exchange
// whose request it sees is counted as the whole conversation's reader counts it, the big answer
// with its rows, and what it could not follow is counted apart.
TEST_F(QueryPipelineTest, ConnectionsMetInMidStreamGiveEveryLaterExchange) {
  struct Case {
    const char* name;
    size_t exchanges;  // of the truth: those whose request the capture holds
    double skipped, resyncs;
  } cases[] = {
      {"es_pickup", 8, 1, 1},
      {"es_lost_segment", 5, 0, 0},
      {"es_big_answer", 2, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = QZ_BINARY_DIR "/tests/fixtures/";
    const std::string capture = dir + c.name + ".pcap";
    const auto exchanges = ReadExchanges(dir + c.name + "_full.pcap", capture);
    ASSERT_EQ(exchanges.size(), c.exchanges) << "the capture's reader failed";
    aggregator.reset();
    std::filesystem::remove(Path("aggregator.sock"));
    std::filesystem::remove(Path("telemetry.jsonl"));
    aggregator = std::make_unique<qz::testing::Aggregator>(Path("aggregator.sock"), Path("telemetry.jsonl"));
    ASSERT_EQ(Run({"-es-query-events"}, capture), 0) << out;

    EXPECT_EQ(FamilyCounts(Telemetry(Path("telemetry.jsonl"))),
              ExpectedCounts(ExpectedFamilies(true, exchanges), exchanges))
        << ReadFile(Path("telemetry.jsonl"));
    auto last = aggregator->Values();
    EXPECT_EQ(last["agents.qz_es_query.queries.tput"].first, static_cast<double>(c.exchanges));
    EXPECT_EQ(last["agents.qz_es_query.query_decoder.skipped.tput"], std::make_pair(c.skipped, std::string("d")));
    EXPECT_EQ(last["agents.qz_es_query.query_decoder.resyncs.tput"], std::make_pair(c.resyncs, std::string("d")));
  }
}

// Every family gets its 99th percentile, and one whose events all fell into one second (a single
// report) gets the events' own: within the stream's error bound (epsilon 0.01 for the families,
// 0.001 for the host totals) of the true rank. A family reported in several seconds saw part of
// its events in each: its estimates are only checked to be latencies of the family.
TEST_F(QueryPipelineTest, EveryFamilyGetsItsP99WithinTheBound) {
  const std::string dir = QZ_BINARY_DIR "/tests/fixtures/";
  for (const auto& [capture, full] : std::vector<std::pair<std::string, std::string>>{
           {kQueryCapture, kQueryCapture}, {dir + "es_lost_segment.pcap", dir + "es_lost_segment_full.pcap"}}) {
    SCOPED_TRACE(capture);
    const auto exchanges = ReadExchanges(full, capture);
    ASSERT_FALSE(exchanges.empty());
    aggregator.reset();
    std::filesystem::remove(Path("aggregator.sock"));
    std::filesystem::remove(Path("telemetry.jsonl"));
    aggregator = std::make_unique<qz::testing::Aggregator>(Path("aggregator.sock"), Path("telemetry.jsonl"));
    ASSERT_EQ(Run({"-es-query-events"}, capture), 0) << out;

    std::map<std::string, std::vector<double>> p99;
    const std::string suffix = ".p99_latency_us";
    for (const auto& p : Telemetry(Path("telemetry.jsonl")))
      if (p.name.ends_with(suffix)) p99[p.name.substr(0, p.name.size() - suffix.size())].push_back(p.value);
    std::map<std::string, std::vector<double>> latencies;
    for (const auto& x : exchanges) {
      std::vector<std::string> families = {
          "host.totals.queries", fmt::format("host.queries.{}.{}", x["action"].get<std::string>()[0], HexId(x))};
      for (const auto& f : families) latencies[f].push_back(x["duration_us"].get<double>());
    }
    // Not a structured binding: clang 14 does not let a lambda capture one.
    for (auto& entry : latencies) {
      const std::string& family = entry.first;
      std::vector<double>& values = entry.second;
      SCOPED_TRACE(family);
      ASSERT_TRUE(p99.contains(family)) << ReadFile(Path("telemetry.jsonl"));
      std::sort(values.begin(), values.end());
      const double n = static_cast<double>(values.size());
      if (p99[family].size() > 1) {
        for (double v : p99[family]) EXPECT_TRUE(std::binary_search(values.begin(), values.end(), v)) << v;
        continue;
      }
      const double eps = family == "host.totals.queries" ? 0.001 : 0.01;
      const auto rank = [&](double r) {
        return std::clamp<size_t>(static_cast<size_t>(std::ceil(r * n)), 1, values.size());
      };
      EXPECT_GE(p99[family][0], values[rank(0.99 - eps) - 1]);
      EXPECT_LE(p99[family][0], values[rank(0.99 + eps) - 1]);
    }
  }
}

TEST_F(QueryPipelineTest, WithoutTheQueryEventModeNoFamilyMetricIsSent) {
  ASSERT_EQ(Run({}), 0) << out;
  auto points = Telemetry(Path("telemetry.jsonl"));
  // The run reported: the capture's four connections were seen.
  EXPECT_EQ(aggregator->Value("agents.qz_es_query.connections.open.syn.tput"), 4) << ReadFile(Path("telemetry.jsonl"));
  for (const auto& p : points) {
    EXPECT_FALSE(IsFamilyMetric(p.name)) << p.name;
    EXPECT_NE(p.name, "agents.qz_es_query.queries.tput");
  }
  // The sampling side idles too: its counters are reported, all zero, and no digest is sent.
  EXPECT_EQ(aggregator->Value("agents.qz_es_query.digests_sent.tput"), 0);
  EXPECT_EQ(aggregator->Value("agents.qz_es_query.samples_dropped.tput"), 0);
  EXPECT_TRUE(RequestsTo("PUT", "/v2/queries").empty());
}

TEST_F(QueryPipelineTest, DigestsSamplesAndTheirCountersMatchTheCapture) {
  MetricsAgentPeer peer(QZ_METRICS_AGENT, Path("run/do-zo-vodador_42/ipc"));
  ASSERT_FALSE(peer.WaitFor({{"event", "listening"}}).is_null());
  ASSERT_EQ(Run({"-es-query-events"}), 0) << out;
  // The agent's own shutdown closed the link to the peer: no warning about it.
  EXPECT_EQ(ReadFile(LogFile()).find("error reading server vars"), std::string::npos) << ReadFile(LogFile());

  // Every family's digest reaches the API once, under the id the digest's MD5 gives.
  std::map<std::string, std::string> families;  // id -> digest
  for (const auto& x : Exchanges()) families[x["id"]] = x["digest"];
  std::map<std::string, std::string> sent;
  for (const auto& record : QueryRecords("digest")) {
    std::string id = record["id"];
    EXPECT_FALSE(sent.contains(id)) << "sent twice: " << record.dump();
    sent[id] = record["digest"];
  }
  EXPECT_EQ(sent, families);

  // The samples the Go peer decoded are exchanges of the capture, field by field.
  auto samples = peer.Events({{"event", "sample"}});
  ASSERT_FALSE(samples.empty()) << out;
  std::set<std::string> sampledErrors;
  for (const auto& e : samples) {
    const json& s = e["sample"];
    SCOPED_TRACE(s.dump());
    // The exchange of that family from that client.
    const json* match = nullptr;
    for (const auto& x : Exchanges())
      if (x["id"] == s["Query"] &&
          s["Origin"] == fmt::format("{}:{}", x["client_host"].get<std::string>(), x["client_port"].get<int>()))
        match = &x;
    ASSERT_NE(match, nullptr);
    const json& x = *match;
    std::string text = x["method"].get<std::string>() + " " + x["target"].get<std::string>();
    if (!x["body"].get<std::string>().empty()) text += "\n" + x["body"].get<std::string>();
    EXPECT_EQ(s["Text"], text);
    EXPECT_EQ(s["Database"], x["index"]);
    EXPECT_EQ(s["User"], x["user"]);
    EXPECT_EQ(s["ApplicationName"], x["app"]);
    EXPECT_EQ(s["Host"], "42");
    EXPECT_EQ(s["Ts"], x["start_us"].get<int64_t>() / 1000000);
    EXPECT_DOUBLE_EQ(s["Latency"].get<double>(), x["duration_us"].get<double>() / 1e6);
    EXPECT_EQ(s["SampleError"], x["error"]);
    EXPECT_EQ(s["Truncated"], false);
    EXPECT_NE(x["action"], "command");  // administrative calls are never sampled
    if (!x["error"].get<std::string>().empty()) sampledErrors.insert(x["error"]);
  }
  // Failed queries are important: always sampled.
  EXPECT_EQ(sampledErrors, (std::set<std::string>{"404 index_not_found_exception", "400 parsing_exception"}));

  // The tracker's totals: every event either sampled or dropped, the two errors important, one
  // digest queued per family.
  auto last = aggregator->Values();
  auto total = [&](const std::string& suffix) {
    auto it = last.find("agents.qz_es_query." + suffix);
    if (it == last.end()) return -1.0;
    EXPECT_EQ(it->second.second, "d") << suffix;
    return it->second.first;
  };
  EXPECT_EQ(total("samples_sent.tput"), static_cast<double>(samples.size()));
  EXPECT_EQ(total("samples_failedsend.tput"), 0);
  EXPECT_EQ(total("samples_dropped.tput"), static_cast<double>(Exchanges().size() - samples.size()));
  EXPECT_EQ(total("samples_important.tput"), 2);
  EXPECT_EQ(total("samples_audit.tput"), 0);
  EXPECT_EQ(total("samples_ratelimited.tput"), 0);
  EXPECT_EQ(total("digests_sent.tput"), static_cast<double>(families.size()));
  EXPECT_EQ(total("digests_discarded.tput"), 0);
}

TEST_F(QueryPipelineTest, QueryTagsReachTheApiOnceThroughTheAllowAndDenyLists) {
  // The Elasticsearch events carry no comment tags: the tags are the index ("db"), the user and
  // the client host ("origin") of each family. A denied "user" also switches the per-user
  // metrics off; the allow list is applied by the tag task alone.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::set<std::string> names;  // the tag names that reach the API
    bool userMetrics;
  } cases[] = {
      {"default deny list", {}, {"db", "user", "origin"}, true},
      {"user denied", {"-tag-denylist=uuid,user"}, {"db", "origin"}, false},
      {"only db allowed", {"-tag-allowlist=db"}, {"db"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    api->Take();
    // A fresh aggregator: only this run's telemetry.
    aggregator.reset();
    std::filesystem::remove(Path("aggregator.sock"));
    std::filesystem::remove(Path("telemetry.jsonl"));
    aggregator = std::make_unique<qz::testing::Aggregator>(Path("aggregator.sock"), Path("telemetry.jsonl"));
    // Tags go out at every tick that finds some pending, instead of once a minute. A small sketch
    // of sent tags: the default one (a million keys, 40 MB) takes the tag task up to a second to
    // make on a busy machine, much of this short run.
    std::vector<std::string> args = {"-es-query-events", "-query-tags-period=0", "-max-tag-slots=1000"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_EQ(Run(args), 0) << out;

    // id -> tag name -> values; a tag sent twice shows up twice.
    std::map<std::string, std::map<std::string, std::multiset<std::string>>> want, got;
    for (const auto& x : Exchanges()) {
      auto add = [&](const std::string& name, const std::string& value) {
        if (value.empty() || !c.names.contains(name)) return;
        auto& values = want[x["id"]][name];
        if (!values.contains(value)) values.insert(value);
      };
      add("db", Scrub(x["index"]));
      add("user", Scrub(x["user"]));
      add("origin", Scrub(x["client_host"]));
    }
    for (const auto& record : QueryRecords("tags"))
      for (const auto& [name, values] : record["tags"].items())
        for (const auto& v : values) got[record["id"]][name].insert(v.get<std::string>());
    EXPECT_EQ(got, want) << ReadFile(LogFile()) << ReadFile(Path("telemetry.jsonl"));

    bool userMetrics = false;
    for (const auto& p : Telemetry(Path("telemetry.jsonl")))
      userMetrics = userMetrics || p.name.starts_with("host.users.");
    EXPECT_EQ(userMetrics, c.userMetrics);
  }
}

}  // namespace
