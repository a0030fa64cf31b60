#pragma once
// The records exchanged with the remote API (and QuerySample, which travels to the metrics agent),
// with their JSON forms. JSON is written compactly with the keys in the order listed here; a 64-bit
// id marked "as text" is a JSON string of its decimal digits, bytes are Base64 strings.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qz::api {

using Json = nlohmann::ordered_json;

// One task's line in a check-in.
struct AgentTaskStatus {
  std::string Name;    // "name"
  std::string Status;  // "status"
  std::string Event;   // "event"
  uint32_t Ts = 0;     // "ts"
};

// The body of a check-in.
struct AgentStatus {
  int Pid = 0;                         // "pid"
  std::string Version;                 // "version"
  uint32_t Started = 0;                // "started", Unix seconds
  std::string Sha;                     // "sha"
  uint32_t Ts = 0;                     // "ts", Unix seconds
  std::vector<AgentTaskStatus> Tasks;  // "tasks"
};

// One feature's state, as published.
struct AgentFeature {
  std::string Name;                               // "name"
  std::string Description;                        // "description"
  std::string State;                              // "state"
  std::string Severity;                           // "severity"
  std::string StateExtra;                         // "extra"
  std::map<std::string, std::string> Attributes;  // "attributes", left out when empty
  uint32_t Ts = 0;                                // "ts"
};

struct Event {
  uint32_t Start = 0;     // "start", Unix seconds
  std::string UUID;       // "uuid"
  uint64_t Host = 0;      // "host"
  std::string Type;       // "type"
  std::string Category;   // "category", left out when empty
  std::string Group;      // "group" (Create sends "system" when empty)
  std::string Metric;     // "metric"
  double Duration = 0;    // "duration"
  std::string Level;      // "level"
  double Score = 0;       // "score"
  uint64_t Digest = 0;    // "digest", as text
  std::string Message;    // "message"
  std::string Meta;       // "meta"
  std::string Action;     // "action", left out when empty
  uint32_t Alert = 0;     // "alert", left out when 0
  bool Internal = false;  // "internal", left out when false
  bool Resolved = false;  // "resolved", left out when false
};

// An event of this agent about `host`, starting now, with a new id; the other fields are empty.
Event NewEvent(uint64_t host, std::string type, std::string level, std::string message);

// A query digest with its tags.
struct Query {
  uint64_t Id = 0;                                       // "id", as text
  uint32_t Created = 0;                                  // "created"
  std::string Type;                                      // "type"
  std::string Digest;                                    // "digest"
  std::map<std::string, std::vector<std::string>> Tags;  // "tags"
};

// One option of the reported configuration.
struct ConfigElem {
  std::optional<std::string> Value;  // "value", null when absent
  std::string Source;                // "source", left out when empty
  bool Sensitive = false;            // "sensitive", left out when false
};

struct ConfigData {
  std::map<std::string, ConfigElem> Elems;  // "Elems"
};

struct RuleResult {
  std::string Id;       // "id"
  std::string Message;  // "message", left out when empty
};

struct ExplainError {
  int Code = 0;         // "code"
  std::string CodeStr;  // "codeStr"
  std::string Message;  // "message"
};

// A sampled query.
struct QuerySample {
  uint64_t Query = 0;                             // "query", as text
  std::string Database;                           // "db"
  std::string User;                               // "user"
  std::string Origin;                             // "origin"
  std::string ApplicationName;                    // "applicationName"
  uint64_t Host = 0;                              // "host"
  uint32_t Ts = 0;                                // "ts"
  double Latency = 0;                             // "latency"
  std::string Text;                               // "text", bytes (Base64)
  bool Truncated = false;                         // "truncated"
  std::string SampleError;                        // "sampleerror", left out when empty
  uint32_t SampleWarnings = 0;                    // "samplewarnings", left out when 0
  Json Plan;                                      // "plan", left out when null
  std::vector<RuleResult> FailedRules;            // "FailedRules"
  std::optional<api::ExplainError> ExplainError;  // "explainError", left out when absent
  std::string ConnectionId;                       // "connectionId", left out when empty
  std::map<std::string, std::string> Internal;    // bytes by name; never written as JSON
  std::string TextEmptyReason;                    // "textEmptyReason", left out when empty
};

// JSON forms (nlohmann's ADL hooks, so records nest inside Json values and vectors).
void to_json(Json& j, const AgentTaskStatus& v);
void to_json(Json& j, const AgentStatus& v);
void to_json(Json& j, const AgentFeature& v);
void to_json(Json& j, const Event& v);
void to_json(Json& j, const Query& v);
void to_json(Json& j, const ConfigElem& v);
void to_json(Json& j, const ConfigData& v);
void to_json(Json& j, const RuleResult& v);
void to_json(Json& j, const ExplainError& v);
void to_json(Json& j, const QuerySample& v);

// The compact JSON text of a value; invalid UTF-8 in texts becomes U+FFFD instead of failing.
std::string Encode(const Json& j);

// Standard Base64 with padding, as JSON carries bytes.
std::string Base64(std::string_view bytes);

}  // namespace qz::api
