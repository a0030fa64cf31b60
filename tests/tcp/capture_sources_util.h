#pragma once
// Test helpers for the capture-file and capture-helper sources: the process's signal queue, a
// sniffer run on a task of its own, and connection-event counting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/chan.h"
#include "runtime/signals.h"
#include "support/wait.h"
#include "tcp/connection_sniffer.h"
#include "tcp_test_util.h"

namespace qz::tcp::testing {

inline const std::string kFakeHelper = QZ_SOURCE_DIR "/tests/tcp/fake_qz_dump.sh";
inline const std::string kFixtures = QZ_SOURCE_DIR "/tests/fixtures/";

// The fake helper behind a wrapper at `path` that hands it this process's QZ_HELPER_* settings as
// they are now: the agent starts its helper with a clean environment. Returns `path`.
inline std::string fakeHelperWithSettings(const std::string& path) {
  std::string script = "#!/bin/sh\n";
  for (const char* name : {"QZ_HELPER_ARGS", "QZ_HELPER_SIGNALS", "QZ_HELPER_PCAP", "QZ_HELPER_EXIT"}) {
    if (const char* v = std::getenv(name)) script += std::string("export ") + name + "='" + v + "'\n";
  }
  script += "exec " + kFakeHelper + " \"$@\"\n";
  std::ofstream(path) << script;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// The signals this process receives through its signal queue (set up on first use, once).
inline runtime::Chan<int>& receivedSignals() {
  static auto* received = [] {
    auto* ch = new runtime::Chan<int>(16);
    std::thread([ch] { runtime::HandleStandardSignals([ch](int sig) { ch->send(sig); }); }).detach();
    // The handler is ready when the probe interrupt can be sent.
    EXPECT_TRUE(qz::testing::WaitUntil([] { return runtime::SelfInterrupt(); }, std::chrono::seconds(5)));
    ch->recv();  // the probe's own interrupt
    return ch;
  }();
  return *received;
}

// A sniffer running on its own task, with its connection events recorded.
class RunningSniffer {
 public:
  explicit RunningSniffer(std::shared_ptr<TcpConnectionSniffer> s, uint32_t maxConn = 100)
      : sniffer_(std::move(s)), events_(std::make_shared<ConnectionEventChan>(4096)) {
    sniffer_->ConnectionEvent = events_;
    thread_ = std::thread([this, maxConn] {
      sniffer_->Run(maxConn);
      done_ = true;
    });
  }
  ~RunningSniffer() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  // The next event, or nothing within `timeout`.
  std::optional<ConnectionState> nextEvent(std::chrono::milliseconds timeout) { return events_->recvFor(timeout); }
  // Every event so far.
  std::vector<ConnectionState> drain() {
    std::vector<ConnectionState> out;
    while (auto e = events_->tryRecv()) out.push_back(*e);
    return out;
  }

 private:
  std::shared_ptr<TcpConnectionSniffer> sniffer_;
  std::shared_ptr<ConnectionEventChan> events_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

inline TcpConnectionHandlerFactory recordingFactory(std::shared_ptr<RecordingHandler::Log> log) {
  return [log] { return std::make_unique<RecordingHandler>(log); };
}

}  // namespace qz::tcp::testing
