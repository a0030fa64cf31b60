#include "health/features.h"

#include "api/client.h"
#include "base/thread_safety.h"
#include "log/log.h"
#include "runtime/panic.h"
#include "runtime/text.h"

namespace qz::health::features {

namespace {

struct FeatureState {
  ServiceState state = ServiceState::Uninitialized;
  ServiceStateSeverity severity = ServiceStateSeverity::Default;
  std::string extra;
};

ServiceStateSeverity defaultSeverity(ServiceState state) {
  switch (state) {
    case ServiceState::SetupRequired:
    case ServiceState::TemporaryFailure: return ServiceStateSeverity::Warn;
    case ServiceState::Failed: return ServiceStateSeverity::Error;
    default: return ServiceStateSeverity::Info;
  }
}

class FeatureImpl;

struct Registry {
  base::Mutex mu;
  std::map<std::string, std::shared_ptr<FeatureImpl>, std::less<>> features GUARDED_BY(mu);
  bool changed GUARDED_BY(mu) = false;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: setters may run while the process ends
  return *r;
}

// A feature as published: the fields of an AgentFeature.
struct Published {
  std::string name, description, state, severity, extra;
  std::map<std::string, std::string> attributes;
  uint32_t ts = 0;
  bool sameAs(const Published& o) const {
    return state == o.state && severity == o.severity && extra == o.extra && attributes == o.attributes;
  }
};

class FeatureImpl final : public Feature, public std::enable_shared_from_this<FeatureImpl> {
 public:
  FeatureImpl(std::string name, std::string description, uint32_t now)
      : name_(std::move(name)), description_(std::move(description)), stateStartingTs_(now), stateLastTs_(now) {}

  void MirrorCheckin(checkin::State& state) override {
    state.Subscribe([self = shared_from_this()](const std::string& status) { self->mirror(status); });
  }

  void OverrideOkState(ServiceState state, ServiceStateSeverity severity, std::string extra) override {
    if (state != ServiceState::Uninitialized) validate(state, severity);
    base::MutexLock lock(registry().mu);
    okState_ = FeatureState{state, severity, std::move(extra)};
  }

  void SetAttribute(std::string key, std::string value) override {
    base::MutexLock lock(registry().mu);
    auto [it, inserted] = attributes_.try_emplace(std::move(key), value);
    if (!inserted && it->second == value) return;
    it->second = std::move(value);
    registry().changed = true;
  }

  void SetState(ServiceState state) override { SetStateExtra(state, ServiceStateSeverity::Default, ""); }

  void SetStateExtra(ServiceState state, ServiceStateSeverity severity, std::string_view extra) override {
    base::MutexLock lock(registry().mu);
    setLocked(state, severity, extra);
  }

  void SetStateIf(ServiceState ifState, ServiceState state, ServiceStateSeverity severity,
                  std::string_view extra) override {
    base::MutexLock lock(registry().mu);
    if (current_.state == ifState) setLocked(state, severity, extra);
  }

  void SetStateIfNot(ServiceState ifNotState, ServiceState state, ServiceStateSeverity severity,
                     std::string_view extra) override {
    base::MutexLock lock(registry().mu);
    if (current_.state != ifNotState) setLocked(state, severity, extra);
  }

  Published publishedLocked() const REQUIRES(registry().mu) {
    return Published{name_,
                     description_,
                     std::string(Text(current_.state)),
                     std::string(Text(current_.severity)),
                     current_.extra,
                     attributes_,
                     stateLastTs_};
  }

 private:
  static void validate(ServiceState state, ServiceStateSeverity severity) {
    if (state < ServiceState::Unsupported || state > ServiceState::Failed || severity > ServiceStateSeverity::Error)
      throw runtime::Panic("invalid state");
  }

  void setLocked(ServiceState state, ServiceStateSeverity severity, std::string_view extra) REQUIRES(registry().mu) {
    validate(state, severity);
    if (state == ServiceState::Ok && okState_.state != ServiceState::Uninitialized) {
      state = okState_.state;
      severity = okState_.severity;
      extra = okState_.extra;
    }
    if (severity == ServiceStateSeverity::Default) severity = defaultSeverity(state);
    uint32_t now = checkin::WallClock();
    if (state != current_.state || severity != current_.severity) {
      registry().changed = true;
      current_.state = state;
      current_.severity = severity;
      current_.extra = state == ServiceState::Ok ? std::string() : std::string(extra);
      stateStartingTs_ = now;
    }
    stateLastTs_ = now;
    ++totalReports_;
  }

  void mirror(const std::string& status) {
    namespace st = checkin::status;
    struct Mapping {
      std::string_view status;
      ServiceState state;
      std::string_view extra;
    };
    static constexpr Mapping mappings[] = {
        {st::Started, ServiceState::Initializing, ""},
        {st::Ok, ServiceState::Ok, ""},
        {st::Warn, ServiceState::TemporaryFailure, ""},
        {st::Error, ServiceState::TemporaryFailure, ""},
        {st::Timeout, ServiceState::TemporaryFailure, "timeout"},
        {st::Unfinished, ServiceState::TemporaryFailure, "incorrect or missing db credentials"},
        {st::ExitedOK, ServiceState::Cancelled, ""},
        {st::ExitedWarn, ServiceState::Failed, ""},
        {st::Exited, ServiceState::Failed, ""},
    };
    for (const Mapping& m : mappings) {
      if (m.status == status) {
        SetStateExtra(m.state, ServiceStateSeverity::Default, m.extra);
        return;
      }
    }
    log::Warnln("MirrorCheckin: unknown checkin state", status);
  }

  const std::string name_;
  const std::string description_;
  // Guarded by the registry's lock: the send loop reads every feature under it at once.
  FeatureState current_ GUARDED_BY(registry().mu);
  FeatureState okState_ GUARDED_BY(registry().mu);
  std::map<std::string, std::string> attributes_ GUARDED_BY(registry().mu);
  uint32_t stateStartingTs_ GUARDED_BY(registry().mu);
  uint32_t stateLastTs_ GUARDED_BY(registry().mu);
  uint32_t totalReports_ GUARDED_BY(registry().mu) = 0;
};

// Go's %#v of a list of AgentFeature records, field by field.
std::string describe(const std::vector<Published>& list) {
  std::string out = "[]api.AgentFeature{";
  for (size_t i = 0; i < list.size(); ++i) {
    const Published& f = list[i];
    if (i > 0) out += ", ";
    std::string attributes;
    if (f.attributes.empty()) {
      attributes = "map[string]string(nil)";
    } else {
      attributes = "map[string]string{";
      bool first = true;
      for (const auto& [k, v] : f.attributes) {
        if (!first) attributes += ", ";
        first = false;
        attributes += runtime::Quote(k) + ":" + runtime::Quote(v);
      }
      attributes += "}";
    }
    out += fmt::format(
        "api.AgentFeature{{Name:{}, Description:{}, State:{}, Severity:{}, StateExtra:{}, "
        "Attributes:{}, Ts:0x{:x}}}",
        runtime::Quote(f.name), runtime::Quote(f.description), runtime::Quote(f.state), runtime::Quote(f.severity),
        runtime::Quote(f.extra), attributes, f.ts);
  }
  return out + "}";
}

std::vector<api::AgentFeature> toRecords(const std::vector<Published>& list) {
  std::vector<api::AgentFeature> out;
  out.reserve(list.size());
  for (const Published& f : list) {
    api::AgentFeature a;
    a.Name = f.name;
    a.Description = f.description;
    a.State = f.state;
    a.Severity = f.severity;
    a.StateExtra = f.extra;
    a.Attributes = f.attributes;
    a.Ts = f.ts;
    out.push_back(std::move(a));
  }
  return out;
}

uint32_t unixSecond(std::chrono::system_clock::time_point t) {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace

std::string_view Text(ServiceState state) {
  switch (state) {
    case ServiceState::Uninitialized: return "Uninitialized";
    case ServiceState::Unsupported: return "Unsupported";
    case ServiceState::Disabled: return "Disabled";
    case ServiceState::Initializing: return "Initializing";
    case ServiceState::Cancelled: return "Cancelled";
    case ServiceState::Ok: return "Ok";
    case ServiceState::SetupRequired: return "SetupRequired";
    case ServiceState::TemporaryFailure: return "TemporaryFailure";
    case ServiceState::Failed: return "Failed";
  }
  return "?";
}

std::string_view Text(ServiceStateSeverity severity) {
  switch (severity) {
    case ServiceStateSeverity::Info: return "info";
    case ServiceStateSeverity::Warn: return "warn";
    case ServiceStateSeverity::Error: return "error";
    default: return "?";
  }
}

std::shared_ptr<Feature> Register(std::string name, std::string description) {
  auto feature = std::make_shared<FeatureImpl>(name, std::move(description), checkin::WallClock());
  Registry& r = registry();
  base::MutexLock lock(r.mu);
  r.features[std::move(name)] = feature;
  r.changed = true;
  return feature;
}

runtime::Error AgentsApi::PublishFeatures(uint64_t hostId, std::string_view agentName,
                                          const std::vector<api::AgentFeature>& features) {
  return client_.Agents.PublishFeatures(hostId, agentName, features).err;
}

void SendLoop(std::string_view agentName, uint64_t hostId, ApiClient& client, checkin::TickChan& ticks,
              const Timings& timings, const checkin::Clock& now) {
  uint32_t next = now() + timings.initialDelay;
  bool settle = false;
  std::map<std::string, Published, std::less<>> last;
  while (auto tick = ticks.recv()) {
    uint32_t t = unixSecond(*tick);
    if (t < next) continue;
    std::vector<Published> list;
    {
      base::MutexLock lock(registry().mu);
      if (!registry().changed) {
        settle = true;
        continue;
      }
      if (settle) {
        // A change after a quiet period: give its companions a moment to arrive.
        settle = false;
        next = t + timings.settleDelay;
        continue;
      }
      registry().changed = false;
      for (const auto& [name, feature] : registry().features) list.push_back(feature->publishedLocked());
    }
    std::vector<Published> changed;
    for (const Published& f : list) {
      auto it = last.find(f.name);
      if (it == last.end() || !it->second.sameAs(f)) changed.push_back(f);
    }
    if (changed.empty()) {
      next = t + timings.interval;
      continue;
    }
    if (changed.size() == list.size()) log::Printf("features.SendLoop: {}", describe(list));
    else log::Printf("features.SendLoop changed: {}", describe(changed));
    if (auto err = client.PublishFeatures(hostId, agentName, toRecords(list))) {
      log::Warnln("SendLoop error:", err.text());
      base::MutexLock lock(registry().mu);
      registry().changed = true;
      next = t + timings.retryDelay;
      continue;
    }
    last.clear();
    for (Published& f : list) last.emplace(f.name, std::move(f));
    next = t + timings.interval;
  }
}

}  // namespace qz::health::features
