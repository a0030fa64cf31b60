#include "api/records.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "log/rand.h"
#include "log/ts.h"

namespace qz::api {

namespace {

// A whole number is written without a fraction ("60", not "60.0"), as JSON encoders commonly do.
Json number(double v) {
  if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 1e15) return Json(static_cast<int64_t>(v));
  return Json(v);
}

}  // namespace

void to_json(Json& j, const AgentTaskStatus& v) {
  j = Json{{"name", v.Name}, {"status", v.Status}, {"event", v.Event}, {"ts", v.Ts}};
}

void to_json(Json& j, const AgentStatus& v) {
  j = Json::object();
  j["pid"] = v.Pid;
  j["version"] = v.Version;
  j["started"] = v.Started;
  j["sha"] = v.Sha;
  j["ts"] = v.Ts;
  j["tasks"] = v.Tasks;
}

void to_json(Json& j, const AgentFeature& v) {
  j = Json::object();
  j["name"] = v.Name;
  j["description"] = v.Description;
  j["state"] = v.State;
  j["severity"] = v.Severity;
  j["extra"] = v.StateExtra;
  if (!v.Attributes.empty()) j["attributes"] = v.Attributes;
  j["ts"] = v.Ts;
}

Event NewEvent(uint64_t host, std::string type, std::string level, std::string message) {
  Event event;
  event.Start = log::Now();
  event.UUID = log::Rand();
  event.Host = host;
  event.Type = std::move(type);
  event.Level = std::move(level);
  event.Message = std::move(message);
  return event;
}

void to_json(Json& j, const Event& v) {
  j = Json::object();
  j["start"] = v.Start;
  j["uuid"] = v.UUID;
  j["host"] = v.Host;
  j["type"] = v.Type;
  if (!v.Category.empty()) j["category"] = v.Category;
  j["group"] = v.Group;
  j["metric"] = v.Metric;
  j["duration"] = number(v.Duration);
  j["level"] = v.Level;
  j["score"] = number(v.Score);
  j["digest"] = std::to_string(v.Digest);
  j["message"] = v.Message;
  j["meta"] = v.Meta;
  if (!v.Action.empty()) j["action"] = v.Action;
  if (v.Alert != 0) j["alert"] = v.Alert;
  if (v.Internal) j["internal"] = true;
  if (v.Resolved) j["resolved"] = true;
}

void to_json(Json& j, const Query& v) {
  j = Json::object();
  j["id"] = std::to_string(v.Id);
  j["created"] = v.Created;
  j["type"] = v.Type;
  j["digest"] = v.Digest;
  j["tags"] = v.Tags;
}

void to_json(Json& j, const ConfigElem& v) {
  j = Json::object();
  j["value"] = v.Value ? Json(*v.Value) : Json(nullptr);
  if (!v.Source.empty()) j["source"] = v.Source;
  if (v.Sensitive) j["sensitive"] = true;
}

void to_json(Json& j, const ConfigData& v) {
  j = Json::object();
  j["Elems"] = v.Elems;
}

void to_json(Json& j, const RuleResult& v) {
  j = Json::object();
  j["id"] = v.Id;
  if (!v.Message.empty()) j["message"] = v.Message;
}

void to_json(Json& j, const ExplainError& v) {
  j = Json{{"code", v.Code}, {"codeStr", v.CodeStr}, {"message", v.Message}};
}

void to_json(Json& j, const QuerySample& v) {
  j = Json::object();
  j["query"] = std::to_string(v.Query);
  j["db"] = v.Database;
  j["user"] = v.User;
  j["origin"] = v.Origin;
  j["applicationName"] = v.ApplicationName;
  j["host"] = v.Host;
  j["ts"] = v.Ts;
  j["latency"] = number(v.Latency);
  j["text"] = Base64(v.Text);
  j["truncated"] = v.Truncated;
  if (!v.SampleError.empty()) j["sampleerror"] = v.SampleError;
  if (v.SampleWarnings != 0) j["samplewarnings"] = v.SampleWarnings;
  if (!v.Plan.is_null()) j["plan"] = v.Plan;
  j["FailedRules"] = v.FailedRules;
  if (v.ExplainError) j["explainError"] = *v.ExplainError;
  if (!v.ConnectionId.empty()) j["connectionId"] = v.ConnectionId;
  if (!v.TextEmptyReason.empty()) j["textEmptyReason"] = v.TextEmptyReason;
}

std::string Encode(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string Base64(std::string_view in) {
  // EVP_EncodeBlock takes an int length and writes a NUL after its output; whole groups of three
  // bytes per call keep the pieces joinable.
  constexpr size_t kChunk = size_t{3} << 20;
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  size_t written = 0;
  for (size_t i = 0; i < in.size(); i += kChunk) {
    size_t n = std::min(kChunk, in.size() - i);
    written += static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                   reinterpret_cast<const unsigned char*>(in.data() + i),
                                                   static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

}  // namespace qz::api
