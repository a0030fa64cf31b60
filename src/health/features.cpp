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

// A feature as published: the fields of an AgentFeature.
struct Published {
  std::string name, description, state, severity, extra;
  std::map<std::string, std::string> attributes;
  uint32_t ts = 0;
  bool sameAs(const Published& o) const {
    return state == o.state && severity == o.severity && extra == o.extra && attributes == o.attributes;
  }
};

// One feature's fields, guarded by its registry's lock: the send loop reads every feature under
// it at once.
struct Entry {
  std::string name;
  std::string description;
  FeatureState current;
  FeatureState okState;
  std::map<std::string, std::string> attributes;
  uint32_t stateStartingTs = 0;
  uint32_t stateLastTs = 0;
  uint32_t totalReports = 0;

  Published published() const {
    return Published{
        name,       description, std::string(Text(current.state)), std::string(Text(current.severity)), current.extra,
        attributes, stateLastTs};
  }
};

}  // namespace

struct RegistryData {
  base::Mutex mu;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> features GUARDED_BY(mu);
  bool changed GUARDED_BY(mu) = false;
};

namespace {

class FeatureImpl final : public Feature, public std::enable_shared_from_this<FeatureImpl> {
 public:
  FeatureImpl(std::shared_ptr<RegistryData> registry, std::shared_ptr<Entry> entry)
      : registry_(std::move(registry)), owned_(std::move(entry)), entry_(owned_.get()) {}

  void MirrorCheckin(checkin::State& state) override {
    state.Subscribe([self = shared_from_this()](const std::string& status) { self->mirror(status); });
  }

  void OverrideOkState(ServiceState state, ServiceStateSeverity severity, std::string extra) override {
    if (state != ServiceState::Uninitialized) validate(state, severity);
    base::MutexLock lock(registry_->mu);
    entry_->okState = FeatureState{state, severity, std::move(extra)};
  }

  void SetAttribute(std::string key, std::string value) override {
    base::MutexLock lock(registry_->mu);
    auto [it, inserted] = entry_->attributes.try_emplace(std::move(key), value);
    if (!inserted && it->second == value) return;
    it->second = std::move(value);
    registry_->changed = true;
  }

  void SetState(ServiceState state) override { SetStateExtra(state, ServiceStateSeverity::Default, ""); }

  void SetStateExtra(ServiceState state, ServiceStateSeverity severity, std::string_view extra) override {
    base::MutexLock lock(registry_->mu);
    setLocked(state, severity, extra);
  }

  void SetStateIf(ServiceState ifState, ServiceState state, ServiceStateSeverity severity,
                  std::string_view extra) override {
    base::MutexLock lock(registry_->mu);
    if (entry_->current.state == ifState) setLocked(state, severity, extra);
  }

  void SetStateIfNot(ServiceState ifNotState, ServiceState state, ServiceStateSeverity severity,
                     std::string_view extra) override {
    base::MutexLock lock(registry_->mu);
    if (entry_->current.state != ifNotState) setLocked(state, severity, extra);
  }

 private:
  static void validate(ServiceState state, ServiceStateSeverity severity) {
    if (state < ServiceState::Unsupported || state > ServiceState::Failed || severity > ServiceStateSeverity::Error)
      throw runtime::Panic("invalid state");
  }

  void setLocked(ServiceState state, ServiceStateSeverity severity, std::string_view extra) REQUIRES(registry_->mu) {
    validate(state, severity);
    Entry& e = *entry_;
    if (state == ServiceState::Ok && e.okState.state != ServiceState::Uninitialized) {
      state = e.okState.state;
      severity = e.okState.severity;
      extra = e.okState.extra;
    }
    if (severity == ServiceStateSeverity::Default) severity = defaultSeverity(state);
    uint32_t now = checkin::WallClock();
    if (state != e.current.state || severity != e.current.severity) {
      registry_->changed = true;
      e.current.state = state;
      e.current.severity = severity;
      e.current.extra = state == ServiceState::Ok ? std::string() : std::string(extra);
      e.stateStartingTs = now;
    }
    e.stateLastTs = now;
    ++e.totalReports;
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

  const std::shared_ptr<RegistryData> registry_;
  // The feature's entry, kept also when a feature of the same name replaces it in the registry;
  // used through the plain pointer, which the lock analysis can follow.
  const std::shared_ptr<Entry> owned_;
  Entry* const entry_ PT_GUARDED_BY(registry_->mu);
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

Registry::Registry() : data_(std::make_shared<RegistryData>()) {}

std::shared_ptr<Feature> Registry::Register(std::string name, std::string description) {
  const uint32_t now = checkin::WallClock();
  auto entry = std::make_shared<Entry>();
  entry->name = name;
  entry->description = std::move(description);
  entry->stateStartingTs = entry->stateLastTs = now;
  base::MutexLock lock(data_->mu);
  data_->features[std::move(name)] = entry;
  data_->changed = true;
  return std::make_shared<FeatureImpl>(data_, std::move(entry));
}

runtime::Error AgentsApi::PublishFeatures(uint64_t hostId, std::string_view agentName,
                                          const std::vector<api::AgentFeature>& features) {
  return client_.Agents.PublishFeatures(hostId, agentName, features).err;
}

void Registry::SendLoop(std::string_view agentName, uint64_t hostId, ApiClient& client, checkin::TickChan& ticks,
                        const Timings& timings, const checkin::Clock& now) {
  uint32_t next = now() + timings.initialDelay;
  bool settle = false;
  std::map<std::string, Published, std::less<>> last;
  while (auto tick = ticks.recv()) {
    uint32_t t = unixSecond(*tick);
    if (t < next) continue;
    std::vector<Published> list;
    {
      base::MutexLock lock(data_->mu);
      if (!data_->changed) {
        settle = true;
        continue;
      }
      if (settle) {
        // A change after a quiet period: give its companions a moment to arrive.
        settle = false;
        next = t + timings.settleDelay;
        continue;
      }
      data_->changed = false;
      for (const auto& [name, entry] : data_->features) list.push_back(entry->published());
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
      base::MutexLock lock(data_->mu);
      data_->changed = true;
      next = t + timings.retryDelay;
      continue;
    }
    last.clear();
    for (Published& f : list) last.emplace(f.name, std::move(f));
    next = t + timings.interval;
  }
}

}  // namespace qz::health::features
