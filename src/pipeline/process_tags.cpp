#include "pipeline/process_tags.h"

#include <map>
#include <random>

#include "log/log.h"
#include "metrics/sketch.h"
#include "runtime/select.h"
#include "runtime/task.h"
#include "telemetry/names.h"

namespace qz::pipeline {

void ResultLogger::Report(const std::vector<api::Query>& queries) {
  log::Debugf("Sent tags for {} queries", queries.size());
}

void sendTags(const std::vector<api::Query>& list, api::Client& apiClient) {
  api::Reply reply = apiClient.Queries.BulkCreate(list);
  if (!reply.response) {
    log::Warnln("can't update tags:", reply.err ? reply.err.text() : std::string("no response"));
  } else if (reply.response->StatusCode != 200) {
    log::Warnln("can't update tags: HTTP", reply.response->StatusCode);
  }
}

namespace {

using Time = std::chrono::system_clock::time_point;
using SendToken = runtime::Chan<runtime::Unit>;

// The tags collected in one period, by query id.
struct Pending {
  std::map<uint64_t, std::vector<metrics::QueryTag>> byQuery;
  uint32_t count = 0;

  // One record per query id other than 0, its values grouped by key in arrival order.
  std::vector<api::Query> records() const {
    std::vector<api::Query> out;
    for (const auto& [id, tags] : byQuery) {
      if (id == 0) continue;
      api::Query q;
      q.Id = id;
      for (const auto& t : tags) q.Tags[t.Key].push_back(t.Value);
      out.push_back(std::move(q));
    }
    return out;
  }
};

// The counters of the current second.
struct SecondCounters {
  uint64_t definitelySeen = 0, perhapsSeen = 0, neverSeen = 0, discarded = 0;
};

}  // namespace

void ProcessTags(metrics::QueryTagChan& queryTags, runtime::Chan<runtime::Tick>& ticks,
                 std::shared_ptr<api::Client> apiClient, ResultReporter& reporter, const std::string& agentName,
                 telemetry::SampleChan* samples, const TagSettings& settings) {
  const std::string prefix = "agents." + telemetry::ScrubMetricNameComponent(agentName) + ".querytag.";
  auto made = metrics::setbyte::NewSketch(settings.MaxTagSlots);
  if (!made) {
    log::Writef(log::ERROR, "ProcessTags: {} (max-tag-slots {})", made.error().text(), settings.MaxTagSlots);
    return;
  }
  metrics::set::Sketch sent = std::move(*made);

  // Holds one token while no send runs. The send task is joined before the next one starts and
  // when this task returns, so no request outlives the client or the process's libraries.
  auto token = std::make_shared<SendToken>(1);
  token->send(runtime::Unit{});
  runtime::Task sender;

  std::mt19937_64 random{std::random_device{}()};
  std::uniform_real_distribution<double> uniform(0, 1);
  Time periodEnd = settings.Clock() + settings.Period;
  uint32_t allowance = kTagBatchStart;
  Pending pending;
  SecondCounters counters;
  telemetry::Sample sample;
  std::string key;

  auto onTag = [&](const metrics::QueryTag& tag) {
    if (settings.Lists.Denied(tag.Key)) return;
    if (pending.count >= allowance) {
      ++counters.discarded;
      return;
    }
    key = std::to_string(tag.Query);
    key += ':';
    key += tag.Key;
    key += ':';
    key += tag.Value;
    switch (metrics::setbyte::Update(sent, key)) {
      case metrics::kSketchPresent: ++counters.definitelySeen; return;
      case metrics::kSketchCollided: ++counters.perhapsSeen; break;
      case metrics::kSketchNew: ++counters.neverSeen; break;
    }
    pending.byQuery[tag.Query].push_back(tag);
    ++pending.count;
  };

  auto endPeriod = [&](Time now) {
    if (!token->tryRecv()) {
      // The previous send still runs: the tags wait for the next period end.
      if (samples) sample.Add(prefix + "send_wait.tput", 1, telemetry::kTypeGauge);
      return;
    }
    periodEnd = now + std::chrono::duration_cast<Time::duration>(std::chrono::duration<double>(settings.Period) *
                                                                 (uniform(random) / 5 + 0.9));
    if (allowance < kTagBatchMax) allowance += kTagBatchStep;
    auto list = std::make_shared<const std::vector<api::Query>>(pending.records());
    pending.byQuery.clear();
    reporter.Report(*list);
    if (samples) sample.Add(prefix + "new.tput", pending.count, telemetry::kTypeGauge);
    if (apiClient && !apiClient->ReadOnly() && !list->empty()) {
      sender = runtime::Task("sendTags", [list, apiClient, token] {
        sendTags(*list, *apiClient);
        token->send(runtime::Unit{});
      });
    } else {
      token->send(runtime::Unit{});
    }
    pending.count = 0;
  };

  auto onTick = [&](runtime::Tick tick) {
    Time now = settings.Clock();
    if (now >= periodEnd && pending.count > 0) endPeriod(now);
    if (!samples) {
      counters = {};
      return;
    }
    auto add = [&](const char* name, uint64_t value) {
      if (value != 0) sample.Add(prefix + name, static_cast<double>(value), telemetry::kTypeGauge);
    };
    add("sketch.definitely_seen.tput", counters.definitelySeen);
    add("sketch.perhaps_seen.tput", counters.perhapsSeen);
    add("sketch.never_seen.tput", counters.neverSeen);
    add("discarded.tput", counters.discarded);
    counters = {};
    if (!sample.Points.empty()) {
      sample.Host = settings.HostId;
      sample.Timestamp =
          static_cast<log::Ts>(std::chrono::duration_cast<std::chrono::seconds>(tick.time_since_epoch()).count());
      samples->send(std::move(sample));
      sample = telemetry::Sample{};
    }
  };

  bool done = false;
  runtime::Select select;
  select
      .recv(queryTags,
            [&](std::optional<metrics::QueryTag> tag) {
              if (!tag) {
                done = true;
                return;
              }
              onTag(*tag);
            })
      .recv(ticks, [&](std::optional<runtime::Tick> tick) {
        if (!tick) {
          done = true;
          return;
        }
        onTick(*tick);
      });
  while (!done) select.wait();
}

}  // namespace qz::pipeline
