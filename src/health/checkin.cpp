#include "health/checkin.h"

#include <unistd.h>

#include <condition_variable>
#include <ctime>
#include <exception>
#include <map>
#include <optional>
#include <vector>

#include "api/client.h"
#include "base/md5.h"
#include "base/thread_safety.h"
#include "log/log.h"
#include "log/rand.h"
#include "log/ts.h"
#include "runtime/panic.h"
#include "runtime/task.h"

namespace qz::health::checkin {

namespace {

struct TaskEntry {
  std::string status;
  std::string event;
  uint32_t ts = 0;
};

}  // namespace

// The task table and the agent's status template, under one lock.
struct TableData {
  base::Mutex mu;
  std::map<std::string, TaskEntry, std::less<>> tasks GUARDED_BY(mu);
  int pid GUARDED_BY(mu) = 0;
  std::string version GUARDED_BY(mu);
  uint32_t started GUARDED_BY(mu) = 0;
  std::string sha GUARDED_BY(mu);
  uint32_t ts GUARDED_BY(mu) = 0;
  std::string agentName GUARDED_BY(mu);
  std::shared_ptr<api::Client> client GUARDED_BY(mu);
};

namespace {

std::string refineExit(const TaskEntry* previous) {
  if (!previous) return std::string(status::ExitedOK);
  const std::string& p = previous->status;
  if (p == status::Ok || p == status::Started || p == status::ExitedOK) return std::string(status::ExitedOK);
  if (p == status::Warn || p == status::ExitedWarn) return std::string(status::ExitedWarn);
  return std::string(status::Exited);
}

std::string update(TableData& t, std::string_view name, std::string_view st, std::string_view event) {
  base::MutexLock lock(t.mu);
  auto it = t.tasks.find(name);
  std::string stored = st == status::Exited ? refineExit(it == t.tasks.end() ? nullptr : &it->second) : std::string(st);
  TaskEntry entry{stored, std::string(event), WallClock()};
  if (it == t.tasks.end()) t.tasks.emplace(std::string(name), std::move(entry));
  else it->second = std::move(entry);
  return stored;
}

class CheckinState final : public State, public std::enable_shared_from_this<CheckinState> {
 public:
  CheckinState(std::shared_ptr<TableData> table, std::string name, std::chrono::nanoseconds timeout)
      : table_(std::move(table)), name_(std::move(name)), timeout_(timeout) {}

  void CondOk(bool ok) override {
    if (ok) Ok();
  }
  void Error(std::string_view text) override { report(status::Error, text); }
  void Exit() override {
    // A failure still escaping (this runs in a destructor during unwinding) is the task failing.
    // One that a catch handler holds has been dealt with: the task ends as it stands.
    if (std::uncaught_exceptions() == 0) {
      report(status::Exited, "");
      return;
    }
    // Nothing may be thrown from here, and the escaping failure cannot be inspected.
    base::MutexLock lock(mu_);
    if (exited_) return;
    reportLocked(status::Error, "task failed");
    reportLocked(status::Exited, "");
  }
  std::string Get() const override {
    base::MutexLock lock(mu_);
    return last_;
  }
  std::string Name() const override { return name_; }
  void Ok() override { report(status::Ok, ""); }
  void Subscribe(std::function<void(const std::string&)> callback) override {
    base::MutexLock lock(mu_);
    callback_ = std::move(callback);
  }
  void Unfinished(std::string_view text) override { report(status::Unfinished, text); }
  void Warn(std::string_view text) override { report(status::Warn, text); }

  void start() {
    {
      base::MutexLock lock(mu_);
      last_ = update(*table_, name_, status::Started, "");
    }
    if (timeout_.count() <= 0) return;
    {
      base::MutexLock lock(mu_);
      lastTs_ = std::chrono::steady_clock::now();
    }
    runtime::Task("checkin.watch", [self = shared_from_this()] { self->watch(); }).detach();
  }

 private:
  void report(std::string_view st, std::string_view event) {
    base::MutexLock lock(mu_);
    if (exited_) throw runtime::Panic("checkin " + std::string(st) + " for exited " + name_);
    reportLocked(st, event);
  }

  void reportLocked(std::string_view st, std::string_view event) REQUIRES(mu_) {
    last_ = update(*table_, name_, st, event);
    if (timeout_.count() > 0) lastTs_ = std::chrono::steady_clock::now();
    if (st == status::Exited) {
      exited_ = true;
      exitedCv_.notify_all();
    }
    if (callback_) callback_(last_);
  }

  // Reports "Timeout" once per silent stretch of the task, warning at most once a minute.
  void watch() {
    using namespace std::chrono;
    base::MutexLock lock(mu_);
    bool timedOut = false;
    std::optional<steady_clock::time_point> lastWarning;
    auto wait = timeout_;
    while (!exited_) {
      lock.WaitFor(exitedCv_, wait, [&]() REQUIRES(mu_) { return exited_; });
      if (exited_) break;
      auto now = steady_clock::now();
      auto silent = now - lastTs_;
      if (silent < timeout_) {
        timedOut = false;
        wait = duration_cast<nanoseconds>(timeout_ - silent);
        continue;
      }
      if (!timedOut) {
        timedOut = true;
        last_ = update(*table_, name_, status::Timeout, "");
        if (callback_) callback_(last_);
      }
      if (!lastWarning || now - *lastWarning > nanoseconds(59999999999)) {
        lastWarning = now;
        log::Warnln("checkin timeout for", name_);
      }
      wait = timeout_;
    }
  }

  const std::shared_ptr<TableData> table_;
  const std::string name_;
  const std::chrono::nanoseconds timeout_;
  mutable base::Mutex mu_;
  std::condition_variable exitedCv_;
  std::chrono::steady_clock::time_point lastTs_ GUARDED_BY(mu_){};
  std::function<void(const std::string&)> callback_ GUARDED_BY(mu_);
  bool exited_ GUARDED_BY(mu_) = false;
  std::string last_ GUARDED_BY(mu_);
};

}  // namespace

uint32_t WallClock() { return log::Now(); }

Table::Table() : data_(std::make_shared<TableData>()) {}

void Table::Setup(std::string agentName, std::string version, std::string_view buildVersion,
                  std::shared_ptr<api::Client> client) {
  TableData& t = *data_;
  base::MutexLock lock(t.mu);
  t.pid = static_cast<int>(::getpid());
  t.version = std::move(version);
  t.started = t.ts = WallClock();
  auto space = buildVersion.rfind(' ');
  t.sha = space != std::string_view::npos && space > 0 ? std::string(buildVersion.substr(space + 1)) : std::string();
  t.agentName = std::move(agentName);
  t.client = std::move(client);
}

std::string Table::Update(std::string_view name, std::string_view st, std::string_view event) {
  return update(*data_, name, st, event);
}

uint32_t Spread(std::string_view apiToken, uint64_t hostId) {
  std::string text = std::string(apiToken) + ":" + std::to_string(hostId);
  const base::Md5Digest digest = base::Md5(text);
  return uint32_t(digest[4]) << 24 | uint32_t(digest[5]) << 16 | uint32_t(digest[6]) << 8 | uint32_t(digest[7]);
}

void Table::Send(uint64_t hostId) {
  api::AgentStatus record;
  std::string agentName;
  std::shared_ptr<api::Client> client;
  {
    TableData& t = *data_;
    base::MutexLock lock(t.mu);
    t.ts = WallClock();
    record.Pid = t.pid;
    record.Version = t.version;
    record.Started = t.started;
    record.Sha = t.sha;
    record.Ts = t.ts;
    for (const auto& [name, entry] : t.tasks)
      record.Tasks.push_back(api::AgentTaskStatus{name, entry.status, entry.event, entry.ts});
    agentName = t.agentName;
    client = t.client;
  }
  if (!client) throw runtime::Panic("checkin.Send called before checkin.Setup");
  api::Reply reply = client->Agents.CheckIn(hostId, agentName, record.Pid, record.Version, record.Started, record.Sha,
                                            record.Ts, record.Tasks);
  if (reply.err) log::Warnln("checkin failed:", reply.err.text());
  else if (reply.response && reply.response->StatusCode != 200)
    log::Println("checkin failed with http status", reply.response->StatusCode, reply.response->Status);
  else log::Println("checkin OK");
}

void Table::SendLoop(std::string_view apiToken, uint64_t hostId, TickChan& ticks, const Clock& now, uint32_t period) {
  const uint32_t spread = Spread(apiToken, hostId);
  uint32_t next = 0;
  while (auto tick = ticks.recv()) {
    auto t = std::chrono::duration_cast<std::chrono::seconds>(tick->time_since_epoch()).count();
    if (next != 0 && t < next) continue;
    Send(hostId);
    uint32_t minute = (now() + period - 1) / period * period;
    next = log::RandomlyWithinNext(minute, period, spread);
    if (log::Enabled(log::DEBUG)) {
      std::time_t at = next;
      std::tm tm{};
      gmtime_r(&at, &tm);
      char text[40];
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
      log::Debugln("\tCheckin done! Go again at", text);
    }
  }
}

void SendStartupEvent(api::Client& client, uint64_t hostId, std::string_view agentName, std::string_view version) {
  api::Reply reply = client.Events.Create(
      api::NewEvent(hostId, "Agent Startup", "info", fmt::format("{} starting version {}", agentName, version)));
  if (reply.err) log::Println("could not send agent startup event to API");
  else log::Println("sent agent startup event to API");
}

void SendShutdownEvent(api::Client& client, uint64_t hostId, std::string_view message) {
  log::Println("sending shutdown event");
  api::Reply reply = client.Events.Create(api::NewEvent(hostId, "Agent Shutdown", "info", std::string(message)));
  if (reply.err) log::Println("could not send shutdown event:", reply.err.text());
}

std::shared_ptr<State> Table::StartWithTimeout(std::string name, std::chrono::nanoseconds timeout) {
  log::Debugln("checkin start for", name);
  auto state = std::make_shared<CheckinState>(data_, std::move(name), timeout);
  state->start();
  return state;
}

}  // namespace qz::health::checkin
