#pragma once
// The one clock of the agent's periodic work. A Ticker fires once per interval (aligned to whole
// multiples of it) and hands each tick to any number of named subscribers, each through its own
// one-slot queue: a subscriber that has not taken the previous tick loses it (it is counted), so a
// slow task never holds up the clock or the others. Stopping the ticker closes every queue; its
// finish signal closes once it is stopped and every subscriber, dry ones included, has
// unsubscribed, which makes it the shutdown barrier of the agent's tasks.
#include <chrono>
#include <map>
#include <memory>
#include <stop_token>
#include <string>

#include "runtime/chan.h"

namespace qz::runtime {

// A tick: the wall-clock time it fired.
using Tick = std::chrono::system_clock::time_point;

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // The tick queue. The first call starts the deliveries; it is closed when the subscription ends.
  virtual Chan<Tick>& C() = 0;
  virtual const std::string& Name() const = 0;
  // Ends the subscription (closing the queue); the last one after Stop() finishes the ticker.
  virtual void Unsubscribe() = 0;
  // Closes the queue at once, leaving the subscription to be given up by its task.
  virtual void Nuke() = 0;
  // Closes the queue when fewer than `percent` of the recent ticks were taken (0: never).
  virtual void NukeOnDroppedRate(int percent) = 0;
  virtual bool NukedByDroppedRate() const = 0;
  // Delivers only every `period`-th tick (1: every tick).
  virtual void SetPeriod(int period) = 0;
};

class Ticker {
 public:
  virtual ~Ticker() = default;
  // A subscription under `name`, replacing (and closing) an earlier one of that name, whose
  // lost-tick count it carries on. After Stop() the queue is closed from the start.
  virtual std::shared_ptr<Subscriber> Subscribe(const std::string& name) = 0;
  // A subscription that never gets ticks (its queue is closed at once) but, like every
  // subscription, holds the finish signal until it is given up.
  virtual std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) = 0;
  virtual void Stop() = 0;
  virtual bool Stopped() const = 0;
  // Closed by Stop().
  virtual Chan<Unit>& StopCh() = 0;
  // Closed when stopped and no subscriber is left.
  virtual Chan<Unit>& FinishCh() = 0;
  // A token whose stop is requested when the ticker stops.
  virtual std::stop_token WithContext() = 0;
  virtual bool IsSubscribed(const std::string& name) const = 0;
  // Ticks lost by all subscribers together.
  virtual int Dropped() const = 0;
  // Lost ticks per subscriber name, plus "ticker" with the total.
  virtual std::map<std::string, int> DroppedDetails() const = 0;
  virtual std::string String() const = 0;

  // A ticker firing every `interval`. With `offset` >= 0 the first tick waits for the next time
  // that is `offset` past a whole multiple of `interval` (the agent passes one second for both:
  // ticks on whole seconds), and fires at once then; a negative offset starts without aligning.
  static std::shared_ptr<Ticker> New(std::chrono::nanoseconds interval, std::chrono::nanoseconds offset);
  // As New, but the ticks come from `clock` instead of the system's timer (each value received
  // is one tick; its closing ends the ticks): for callers that drive time themselves.
  static std::shared_ptr<Ticker> New(std::chrono::nanoseconds interval, std::chrono::nanoseconds offset,
                                     std::shared_ptr<Chan<Tick>> clock);
};

// How long a ticker waits at `now` (since the Unix epoch) for its first aligned tick.
std::chrono::nanoseconds AlignmentDelay(std::chrono::nanoseconds now, std::chrono::nanoseconds interval,
                                        std::chrono::nanoseconds offset);

}  // namespace qz::runtime
