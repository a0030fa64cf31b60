#include "pipeline/metrics_link.h"

#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "health/checkin.h"
#include "log/log.h"
#include "runtime/select.h"
#include "telemetry/gob.h"

namespace qz::pipeline {

namespace checkin = health::checkin;
using telemetry::CommFuncExitcode;
using telemetry::Conn;

void ExitRequestPlace::Store(std::shared_ptr<runtime::Chan<bool>> request) {
  base::MutexLock lock(mu_);
  request_ = std::move(request);
  if (closing_) request_->close();
}

void ExitRequestPlace::Close() {
  base::MutexLock lock(mu_);
  if (closing_) return;
  closing_ = true;
  if (request_) request_->close();
}

std::string MetricsSocketPath(std::string_view runDir, std::string_view metricsAgentName, uint64_t hostId) {
  std::filesystem::path p(runDir);
  p /= fmt::format("{}_{}", metricsAgentName, hostId);
  p /= "ipc";
  return p.lexically_normal().string();
}

namespace {

// The channel's communication functions: the reader of connection information and the writer
// of query samples.
CommFuncExitcode collectServerVars(const std::shared_ptr<Conn>& conn, const telemetry::RestartSignal& restart,
                                   MetricAgentDataChan* sink, checkin::Table& checkins) {
  auto state = checkins.StartWithTimeout("collectServerVars", std::chrono::nanoseconds(0));
  state->Warn("");
  telemetry::gob::Decoder decoder([conn](char* buf, size_t n) { return conn->Read(buf, n); });
  for (;;) {
    telemetry::MetricAgentData record;
    if (auto err = decoder.Decode(record)) {
      // The channel closes the connection itself on a restart or a shutdown: the read that
      // fails then is no news.
      state->Error("");
      if (!restart->Fired()) log::Warnln("error reading server vars:", err.text());
      state->Exit();
      return telemetry::kCommRestart;
    }
    if (record.Type != 0 && sink) sink->send(std::move(record));
    state->Ok();
  }
}

CommFuncExitcode forwardSamples(const std::shared_ptr<Conn>& conn, const telemetry::RestartSignal& restart,
                                QuerySampleChan& querySamples, checkin::Table& checkins) {
  auto state = checkins.StartWithTimeout("forwardSamples", std::chrono::nanoseconds(0));
  state->Warn("");
  telemetry::gob::Encoder encoder;  // a new stream: it describes its types again
  enum class Next { Restart, End, Sample } next = Next::End;
  std::shared_ptr<api::QuerySample> sample;
  runtime::Select select;
  select.recv(restart->Ch, [&](std::optional<bool>) { next = Next::Restart; })
      .recv(querySamples, [&](std::optional<std::shared_ptr<api::QuerySample>> got) {
        next = got ? Next::Sample : Next::End;
        if (got) sample = std::move(*got);
      });
  for (;;) {
    select.wait();
    if (next == Next::Restart) {
      state->Exit();
      return telemetry::kCommRestart;
    }
    if (next == Next::End) {
      state->Exit();
      return telemetry::kCommExit;
    }
    runtime::Error err;
    if (!sample) {
      err = runtime::Error("gob: cannot encode nil pointer of type *QuerySample");
    } else if (auto bytes = encoder.Encode(*sample); !bytes) {
      err = bytes.error();
    } else {
      err = conn->Write(*bytes);
    }
    sample.reset();
    if (err) {
      state->Error("");
      log::Warnln("error encoding sample:", err.text());
      state->Exit();
      return telemetry::kCommRestart;
    }
    state->Ok();
  }
}

}  // namespace

void ConnectToMetrics(QuerySampleChan* querySamples, runtime::Chan<int>& quitSendSamples, std::string_view runDir,
                      std::string_view metricsAgentName, uint64_t hostId, MetricAgentDataChan* conninfoSink,
                      ExitRequestPlace& exitRequest, std::shared_ptr<checkin::Table> checkins) {
  std::vector<telemetry::CommFunc> functions{
      [conninfoSink, checkins](const std::shared_ptr<Conn>& conn, const telemetry::RestartSignal& restart) {
        return collectServerVars(conn, restart, conninfoSink, *checkins);
      }};
  if (querySamples) {
    functions.push_back(
        [querySamples, checkins](const std::shared_ptr<Conn>& conn, const telemetry::RestartSignal& restart) {
          return forwardSamples(conn, restart, *querySamples, *checkins);
        });
  }
  // A dialling channel always starts: it retries failed dials itself.
  auto channel = telemetry::ConnectAgents(MetricsSocketPath(runDir, metricsAgentName, hostId), checkins,
                                          "connectToMetrics", true, nullptr, std::move(functions))
                     .value();
  exitRequest.Store(channel.ExitRequest);
  channel.ExitCompletion->recv();
  quitSendSamples.send(1);
}

}  // namespace qz::pipeline
