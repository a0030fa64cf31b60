#pragma once
// Features: a run's registry of the agent's user-visible features with their states, severities
// and explanations, published to the API whenever something changed. Changes that arrive together
// are batched (a settle delay of 3 s after a quiet period) and requests are rate-limited (one per
// 15 s, a failed one retried after 37 s).
//
// One registry lock guards the registry, its changed flag and every feature; a feature that
// mirrors a check-in State takes it inside the State's callback (lock order: state, registry).
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "health/checkin.h"
#include "runtime/result.h"

namespace qz::api {
struct AgentFeature;
class Client;
}  // namespace qz::api

namespace qz::health::features {

enum class ServiceState : uint8_t {
  Uninitialized = 1,
  Unsupported = 2,
  Disabled = 3,
  Initializing = 4,
  Cancelled = 5,
  Ok = 6,
  SetupRequired = 7,
  TemporaryFailure = 8,
  Failed = 9,
};
// "Uninitialized" ... "Failed"; "?" for other values.
std::string_view Text(ServiceState state);

// 0 means the state's default severity.
enum class ServiceStateSeverity : uint8_t { Default = 0, Info = 1, Warn = 2, Error = 3 };
// "info", "warn", "error"; "?" for other values (also for Default, which is never stored).
std::string_view Text(ServiceStateSeverity severity);

class Feature {
 public:
  virtual ~Feature() = default;
  // Follows the check-in status of `state` from now on (replacing its earlier subscriber).
  virtual void MirrorCheckin(checkin::State& state) = 0;
  // The state, severity and extra used whenever the feature is set to Ok; Uninitialized removes
  // the replacement. Takes effect from the next setting.
  virtual void OverrideOkState(ServiceState state, ServiceStateSeverity severity, std::string extra) = 0;
  // An extra key/value pair published with the feature; a new value marks the registry changed.
  virtual void SetAttribute(std::string key, std::string value) = 0;
  virtual void SetState(ServiceState state) = 0;
  // A state outside Unsupported..Failed or a severity above Error is a Panic ("invalid state").
  virtual void SetStateExtra(ServiceState state, ServiceStateSeverity severity, std::string_view extra) = 0;
  // SetStateExtra only when the current state is (resp. is not) `ifState`.
  virtual void SetStateIf(ServiceState ifState, ServiceState state, ServiceStateSeverity severity,
                          std::string_view extra) = 0;
  virtual void SetStateIfNot(ServiceState ifNotState, ServiceState state, ServiceStateSeverity severity,
                             std::string_view extra) = 0;
};

// What the publisher needs of the API.
class ApiClient {
 public:
  virtual ~ApiClient() = default;
  // An error when the request failed (transport failure, or an answer status above 299).
  virtual runtime::Error PublishFeatures(uint64_t hostId, std::string_view agentName,
                                         const std::vector<api::AgentFeature>& features) = 0;
};

// The API client's agents service as the publisher's API.
class AgentsApi final : public ApiClient {
 public:
  explicit AgentsApi(api::Client& client) : client_(client) {}
  runtime::Error PublishFeatures(uint64_t hostId, std::string_view agentName,
                                 const std::vector<api::AgentFeature>& features) override;

 private:
  api::Client& client_;
};

// The publisher's delays, in seconds; tests shorten them.
struct Timings {
  uint32_t initialDelay = 15;
  uint32_t interval = 15;
  uint32_t settleDelay = 3;
  uint32_t retryDelay = 37;
};

// The registry's features and changed flag, under its lock, shared with its features.
struct RegistryData;

// The features of one run, owned by the run. Two registries never share a feature. A feature
// keeps what it changes alive, so it may be set while the registry's owner is going away.
class Registry {
 public:
  Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Registers (or replaces) the feature `name`, Uninitialized, and marks the registry changed.
  std::shared_ptr<Feature> Register(std::string name, std::string description);

  // Publishes the registry when it changed, paced by the ticks, until the tick queue is closed.
  void SendLoop(std::string_view agentName, uint64_t hostId, ApiClient& client, checkin::TickChan& ticks,
                const Timings& timings = {}, const checkin::Clock& now = checkin::WallClock);

 private:
  const std::shared_ptr<RegistryData> data_;
};

}  // namespace qz::health::features
