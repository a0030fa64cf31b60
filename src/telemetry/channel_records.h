#pragma once
// The records of the channel to the metrics agent and their field tables for the record stream:
// `MetricAgentData` comes in, `QuerySample` (with `RuleResult` and `ExplainError`) goes out. The
// tables follow the metrics agent's Go declarations: same field names, order and types.
#include <cstdint>
#include <string>

#include "api/records.h"
#include "telemetry/gob.h"

namespace qz::telemetry {

using MetricAgentDataType = uint8_t;

// Connection information from the metrics agent; Type 0 carries nothing.
struct MetricAgentData {
  MetricAgentDataType Type = 0;
  std::string Name;
  std::string Value;
  bool operator==(const MetricAgentData&) const = default;
};

namespace gob {
template <>
struct Record<MetricAgentData> {
  static const Type& Get();
};
template <>
struct Record<api::RuleResult> {
  static const Type& Get();
};
template <>
struct Record<api::ExplainError> {
  static const Type& Get();
};
template <>
struct Record<api::QuerySample> {
  static const Type& Get();
};
}  // namespace gob

}  // namespace qz::telemetry
