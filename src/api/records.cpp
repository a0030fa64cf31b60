#include "api/records.h"

#include <cmath>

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
  static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (rest == 2) v |= uint8_t(in[i + 1]) << 8;
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += rest == 2 ? table[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace qz::api
