#pragma once
// Select: waits on several channels at once and runs the handler of the first one ready
// ("whichever comes first"), with an optional time-out or default. Receive cases only: every
// place in the agent that waits on several sources receives from them.
//
//   Select()
//       .recv(ticks, [&](std::optional<Tick> t) { ... })   // nothing: the channel is closed
//       .recv(done, [&](std::optional<Unit>) { ... })
//       .timeout(5s, [&] { ... })
//       .wait();
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/chan.h"

namespace qz::runtime {

class Select {
 public:
  template <class T, class F>
  Select& recv(Chan<T>& ch, F handler) {
    cases_.push_back(std::make_unique<Case<T, F>>(ch, std::move(handler)));
    return *this;
  }
  // Runs `handler` when no channel became ready within `after`, counted from the start of each
  // wait() (so one Select can be built once and waited on in a loop).
  template <class Rep, class Period>
  Select& timeout(std::chrono::duration<Rep, Period> after, std::function<void()> handler) {
    after_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(after);
    onTimeout_ = std::move(handler);
    return *this;
  }
  // Runs `handler` at once when no channel is ready (a non-blocking select).
  Select& otherwise(std::function<void()> handler) {
    onDefault_ = std::move(handler);
    return *this;
  }

  // Waits and runs one handler. Returns the index of the case that fired in the order of the
  // recv calls, or -1 for the time-out or default.
  int wait();

 private:
  // The handler runs only after every channel has been detached, so it may close or destroy
  // any of them.
  struct CaseBase {
    virtual ~CaseBase() = default;
    virtual bool take() = 0;  // received a value or saw the end; held for fire()
    virtual void fire() = 0;  // runs the handler with what take() got
    virtual void attach(SelectWaiter*) = 0;
    virtual void detach(SelectWaiter*) = 0;
    virtual const void* channel() const = 0;
  };
  template <class T, class F>
  struct Case : CaseBase {
    Case(Chan<T>& c, F h) : ch(c), handler(std::move(h)) {}
    bool take() override { return ch.tryRecvOrEnd(got); }
    void fire() override {
      std::optional<T> v = std::move(got);
      got.reset();
      handler(std::move(v));
    }
    void attach(SelectWaiter* w) override { ch.attach(w); }
    void detach(SelectWaiter* w) override { ch.detach(w); }
    const void* channel() const override { return &ch; }
    Chan<T>& ch;
    F handler;
    std::optional<T> got;
  };

  int pollOnce();                        // the index of a case that took something, or -1
  int takeClaimed(const void* channel);  // the case of a hand-over that claimed this Select, or -1

  std::vector<std::unique_ptr<CaseBase>> cases_;
  std::optional<std::chrono::steady_clock::duration> after_;
  std::function<void()> onTimeout_, onDefault_;
};

}  // namespace qz::runtime
