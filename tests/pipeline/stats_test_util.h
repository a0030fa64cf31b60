#pragma once
// A ticker driven by the test (each value sent on its clock is one tick), the sample queue the
// tasks send to, and bounded waits on both.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/chan.h"
#include "runtime/task.h"
#include "runtime/ticker.h"
#include "support/wait.h"
#include "telemetry/sample.h"

namespace qz::pipeline::testing {

using namespace std::chrono_literals;
using qz::testing::WaitUntil;
using runtime::Chan;
using runtime::Tick;
using telemetry::Sample;

inline Tick At(uint32_t unixSeconds) { return Tick(std::chrono::seconds(unixSeconds)); }

class DrivenTicker : public ::testing::Test {
 protected:
  // Stopping the ticker closes every tick queue, which ends the tasks; they are joined before
  // anything they use (members of derived fixtures included) goes away.
  void TearDown() override {
    ticker_->Stop();
    tasks_.clear();
  }

  // Runs `body` on a task of its own; `done` tells when it has returned.
  void Start(std::function<void()> body) {
    tasks_.emplace_back("statsTask", [this, body = std::move(body)] {
      body();
      ++done_;
    });
  }
  int Done() const { return done_.load(); }

  // A started subscription: ticks reach it from the first one on.
  Chan<Tick>& Subscribe(const std::string& name) {
    subs_.push_back(ticker_->Subscribe(name));
    return subs_.back()->C();
  }
  // One tick at `unixSeconds`, handed to the ticker's clock task.
  void TickAt(uint32_t unixSeconds) { clock_->send(At(unixSeconds)); }
  // The next sample, waiting at most 10 seconds.
  Sample Next() {
    auto s = samples_.recvFor(10s);
    if (!s) ADD_FAILURE() << "no sample within 10 s";
    return s.value_or(Sample{});
  }

  std::shared_ptr<Chan<Tick>> clock_ = std::make_shared<Chan<Tick>>(0);
  std::shared_ptr<runtime::Ticker> ticker_ = runtime::Ticker::New(1s, -1ns, clock_);
  std::vector<std::shared_ptr<runtime::Subscriber>> subs_;
  telemetry::SampleChan samples_{telemetry::kSampleQueueCapacity};
  std::atomic<int> done_{0};
  std::vector<runtime::Task> tasks_;  // joined first
};

}  // namespace qz::pipeline::testing
