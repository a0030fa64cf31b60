#include "telemetry/channel_records.h"

namespace qz::telemetry::gob {

const Type& Record<MetricAgentData>::Get() {
  static const Type t = Type::Struct("MetricAgentData", {
                                                            Field("Type", &MetricAgentData::Type),
                                                            Field("Name", &MetricAgentData::Name),
                                                            Field("Value", &MetricAgentData::Value),
                                                        });
  return t;
}

const Type& Record<api::RuleResult>::Get() {
  static const Type t = Type::Struct("RuleResult", {
                                                       Field("Id", &api::RuleResult::Id),
                                                       Field("Message", &api::RuleResult::Message),
                                                   });
  return t;
}

const Type& Record<api::ExplainError>::Get() {
  static const Type t = Type::Struct("ExplainError", {
                                                         Field("Code", &api::ExplainError::Code),
                                                         Field("CodeStr", &api::ExplainError::CodeStr),
                                                         Field("Message", &api::ExplainError::Message),
                                                     });
  return t;
}

const Type& Record<api::QuerySample>::Get() {
  using S = api::QuerySample;
  static const Type t = Type::Struct(
      "QuerySample", {
                         Field("Query", &S::Query),
                         Field("Database", &S::Database),
                         Field("User", &S::User),
                         Field("Origin", &S::Origin),
                         Field("ApplicationName", &S::ApplicationName),
                         Field("Host", &S::Host),
                         Field("Ts", &S::Ts),
                         Field("Latency", &S::Latency),
                         Field("Text", &S::Text, BytesType()),
                         Field("Truncated", &S::Truncated),
                         Field("SampleError", &S::SampleError),
                         Field("SampleWarnings", &S::SampleWarnings),
                         InterfaceField("Plan"),  // always empty here: the plan is never sampled
                         Field("FailedRules", &S::FailedRules),
                         Field("ExplainError", &S::ExplainError),
                         Field("ConnectionId", &S::ConnectionId),
                         Field("Internal", &S::Internal,
                               MapTypeOf<std::map<std::string, std::string>>(TypeOf<std::string>(), BytesType())),
                         Field("TextEmptyReason", &S::TextEmptyReason),
                     });
  return t;
}

}  // namespace qz::telemetry::gob
