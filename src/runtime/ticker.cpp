#include "runtime/ticker.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/thread_safety.h"
#include "runtime/panic.h"
#include "runtime/select.h"
#include "runtime/task.h"
#include "runtime/text.h"

namespace qz::runtime {

namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

// Recent history of taken (1) and lost (0) ticks, newest in bit 0.
struct movingAverage {
  uint32_t val = 0;
  uint32_t samples = 0;
  int successPct() const { return std::popcount(val) * 100 / 32; }
};

struct tickerCore;

class subscriber final : public Subscriber {
 public:
  subscriber(std::shared_ptr<tickerCore> owner, std::string name, int dropped)
      : owner(std::move(owner)), name(std::move(name)), dropped(dropped) {}

  Chan<Tick>& C() override;
  const std::string& Name() const override { return name; }
  void Unsubscribe() override;
  void Nuke() override;
  void NukeOnDroppedRate(int percent) override;
  bool NukedByDroppedRate() const override;
  void SetPeriod(int period) override;

  // Everything below is guarded by the owner's mux (not annotated: the analysis cannot tell that
  // the core's own mux, held while it walks its subscribers, is each subscriber's owner->mux).
  void closeCh() {
    if (chClosed) return;
    ch.close();
    chClosed = true;
  }

  Chan<Tick> ch{1};
  const std::shared_ptr<tickerCore> owner;
  const std::string name;
  bool started = false;
  bool chClosed = false;
  bool unsubscribed = false;
  bool nukedByLostTicks = false;
  bool lastTickLost = false;
  int dropped = 0;
  int period = 1;
  int ticksToSkip = 0;
  int minSuccessPct = 0;
  movingAverage successPct;
};

// The ticker's shared state: the clock task and every subscriber hold it.
struct tickerCore {
  mutable base::Mutex mux;
  std::map<std::string, std::shared_ptr<subscriber>> subscribers GUARDED_BY(mux);
  Chan<Unit> stopCh, finishCh;
  bool stopChClosed GUARDED_BY(mux) = false;
  bool finishChClosed GUARDED_BY(mux) = false;
  int dropped GUARDED_BY(mux) = 0;
  std::stop_source stopSource;

  void closeFinishIfDone() REQUIRES(mux) {
    if (stopChClosed && !finishChClosed && subscribers.empty()) {
      finishCh.close();
      finishChClosed = true;
    }
  }

  void closeAll() REQUIRES(mux) {
    for (auto& [name, s] : subscribers) s->closeCh();
  }

  void deliver(Tick t) REQUIRES(mux) {
    for (auto& [name, s] : subscribers) {
      if (!s->started || s->chClosed) continue;
      if (s->ticksToSkip > 0) {
        --s->ticksToSkip;
        continue;
      }
      s->ticksToSkip = s->period - 1;
      auto& avg = s->successPct;
      if (s->ch.tryRecv()) {  // the previous tick was never taken: it is lost
        ++s->dropped;
        ++dropped;
        if (s->minSuccessPct > 0 && !s->lastTickLost) {  // a run of lost ticks counts once
          s->lastTickLost = true;
          avg.val <<= 1;
          if (avg.samples <= 30) {
            ++avg.samples;
          } else if (avg.successPct() < s->minSuccessPct) {
            s->closeCh();
            s->nukedByLostTicks = true;
            continue;
          }
        }
      } else if (s->minSuccessPct > 0) {
        s->lastTickLost = false;
        avg.val = avg.val * 2 + 1;
        if (avg.samples < 31) ++avg.samples;
      }
      s->ch.trySend(t);  // never waits: the slot was just emptied and only the ticker sends
    }
  }

  std::shared_ptr<Subscriber> subscribe(const std::shared_ptr<tickerCore>& self, const std::string& name, bool dry) {
    base::MutexLock lock(mux);
    int carried = 0;
    if (auto it = subscribers.find(name); it != subscribers.end()) {
      auto& old = it->second;
      carried = old->dropped;
      old->closeCh();
      old->unsubscribed = true;
    }
    auto s = std::make_shared<subscriber>(self, name, carried);
    if (stopChClosed || dry) s->closeCh();
    subscribers[name] = s;
    return s;
  }
};

Chan<Tick>& subscriber::C() {
  base::MutexLock lock(owner->mux);
  started = true;
  return ch;
}

void subscriber::Unsubscribe() {
  std::shared_ptr<subscriber> self;  // the map's reference dies after the lock is released
  base::MutexLock lock(owner->mux);
  if (!unsubscribed) {
    unsubscribed = true;
    if (auto it = owner->subscribers.find(name); it != owner->subscribers.end() && it->second.get() == this) {
      self = std::move(it->second);
      owner->subscribers.erase(it);
    }
  }
  closeCh();
  owner->closeFinishIfDone();
}

void subscriber::Nuke() {
  base::MutexLock lock(owner->mux);
  closeCh();
}

void subscriber::NukeOnDroppedRate(int percent) {
  base::MutexLock lock(owner->mux);
  minSuccessPct = percent;
}

bool subscriber::NukedByDroppedRate() const {
  base::MutexLock lock(owner->mux);
  return nukedByLostTicks;
}

void subscriber::SetPeriod(int p) {
  base::MutexLock lock(owner->mux);
  period = std::max(p, 1);
  ticksToSkip = std::min(ticksToSkip, period - 1);
}

class ticker final : public Ticker {
 public:
  ticker(nanoseconds interval, nanoseconds offset, std::shared_ptr<Chan<Tick>> clock)
      : core_(std::make_shared<tickerCore>()),
        clock_("ticker", [core = core_, interval, offset, clock = std::move(clock)] {
          run(*core, interval, offset, clock.get());
        }) {}

  ~ticker() override {
    Stop();
    clock_.join();
    // Subscriptions still held elsewhere keep the state alive; the map lets go of them so that
    // no reference cycle outlives the ticker.
    std::map<std::string, std::shared_ptr<subscriber>> left;
    base::MutexLock lock(core_->mux);
    left.swap(core_->subscribers);
  }

  std::shared_ptr<Subscriber> Subscribe(const std::string& name) override {
    return core_->subscribe(core_, name, false);
  }
  std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) override {
    return core_->subscribe(core_, name, true);
  }

  void Stop() override {
    {
      base::MutexLock lock(core_->mux);
      if (core_->stopChClosed) return;
      core_->stopCh.close();  // wakes the clock task, which closes the queues as it leaves
      core_->stopChClosed = true;
      core_->closeFinishIfDone();
    }
    core_->stopSource.request_stop();  // outside the lock: it runs callers' callbacks
  }

  bool Stopped() const override {
    base::MutexLock lock(core_->mux);
    return core_->stopChClosed;
  }
  Chan<Unit>& StopCh() override { return core_->stopCh; }
  Chan<Unit>& FinishCh() override { return core_->finishCh; }
  std::stop_token WithContext() override { return core_->stopSource.get_token(); }

  bool IsSubscribed(const std::string& name) const override {
    base::MutexLock lock(core_->mux);
    return core_->subscribers.contains(name);
  }
  int Dropped() const override {
    base::MutexLock lock(core_->mux);
    return core_->dropped;
  }
  std::map<std::string, int> DroppedDetails() const override {
    base::MutexLock lock(core_->mux);
    std::map<std::string, int> out;
    for (auto& [name, s] : core_->subscribers) out[name] = s->dropped;
    out["ticker"] = core_->dropped;
    return out;
  }
  std::string String() const override {
    base::MutexLock lock(core_->mux);
    std::vector<std::string> items;
    for (auto& [name, s] : core_->subscribers)
      items.push_back(fmt::format("{}(chClosed:{})", name, FormatBool(s->chClosed)));
    std::sort(items.begin(), items.end());
    return fmt::format("polytick.ticker{{subscribers:{{{}}}, stopChClosed:{}, finishChClosed:{}, dropped:{}}}",
                       fmt::join(items, ","), FormatBool(core_->stopChClosed), FormatBool(core_->finishChClosed),
                       core_->dropped);
  }

 private:
  // The clock task: align, then deliver ticks until stopped (or until `clock` closes).
  static void run(tickerCore& core, nanoseconds interval, nanoseconds offset, Chan<Tick>* clock) {
    bool immediate = false;
    if (offset >= nanoseconds::zero()) {
      auto now = system_clock::now().time_since_epoch();
      auto delay = AlignmentDelay(std::chrono::duration_cast<nanoseconds>(now), interval, offset);
      if (delay > nanoseconds::zero())
        Select().recv(core.stopCh, [](std::optional<Unit>) {}).timeout(delay, [] {}).wait();
      immediate = true;
    }
    auto next = steady_clock::now() + interval;
    {
      base::MutexLock lock(core.mux);
      if (core.stopChClosed) {
        core.closeAll();
        return;
      }
    }
    for (bool running = true; running;) {
      auto tick = [&](Tick t) {
        base::MutexLock lock(core.mux);
        core.deliver(t);
      };
      Select sel;
      sel.recv(core.stopCh, [&](std::optional<Unit>) { running = false; });
      if (immediate) {
        sel.otherwise([&] {
          immediate = false;
          tick(system_clock::now());
        });
      } else if (clock) {
        sel.recv(*clock, [&](std::optional<Tick> t) {
          if (t) tick(*t);
          else running = false;
        });
      } else {
        sel.timeout(next - steady_clock::now(), [&] {
          tick(system_clock::now());
          // A clock that fell behind (a suspended machine) skips the ticks it missed.
          auto now = steady_clock::now();
          next += interval;
          if (next <= now) next += interval * ((now - next) / interval + 1);
        });
      }
      sel.wait();
    }
    base::MutexLock lock(core.mux);
    core.closeAll();
  }

  std::shared_ptr<tickerCore> core_;
  Task clock_;
};

}  // namespace

nanoseconds AlignmentDelay(nanoseconds now, nanoseconds interval, nanoseconds offset) {
  auto a = now % interval;
  if (a == offset) return nanoseconds::zero();
  return a < offset ? offset - a : interval + offset - a;
}

std::shared_ptr<Ticker> Ticker::New(nanoseconds interval, nanoseconds offset) { return New(interval, offset, nullptr); }

std::shared_ptr<Ticker> Ticker::New(nanoseconds interval, nanoseconds offset, std::shared_ptr<Chan<Tick>> clock) {
  if (interval <= nanoseconds::zero()) throw Panic("non-positive interval for ticker");
  return std::make_shared<ticker>(interval, offset, std::move(clock));
}

}  // namespace qz::runtime
