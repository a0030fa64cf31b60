#pragma once
// The channel between two agents of the family on one host: a Unix stream socket below the run
// directory, which the metrics agent listens on and the query agent dials. The channel keeps
// (re)connecting and runs a fixed list of communication functions on every connection; a function
// that reports a broken connection restarts them all on a new one, a finished one is dropped, and
// the caller ends the whole channel by closing its exit request.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "health/checkin.h"
#include "runtime/chan.h"
#include "runtime/result.h"

namespace qz::telemetry {

// One connected stream socket. Close ends both directions at once, so that a task blocked reading
// or writing it returns; the descriptor itself stays open (its number cannot be reused under a
// task still holding it) until the last holder lets go.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Up to `n` bytes; 0 at the end of the stream (also after Close).
  runtime::Result<size_t> Read(char* buf, size_t n);
  // All of `data`, or the error that stopped it.
  runtime::Error Write(std::string_view data);
  void Close();
  bool Closed() const { return closed_.load(); }
  int fd() const { return fd_; }

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
};

// What a communication function tells the channel when it returns.
using CommFuncExitcode = uint8_t;
inline constexpr CommFuncExitcode kCommRestart = 0;  // the connection is broken: reconnect, restart all
inline constexpr CommFuncExitcode kCommDone = 1;     // this function has finished for good
inline constexpr CommFuncExitcode kCommExit = 2;     // 2 and above: end the channel

// A signal that any task may fire any number of times; its queue closes on the first firing only.
struct multicloseChanType {
  explicit multicloseChanType(std::string name) : Name(std::move(name)) {}
  runtime::Chan<bool> Ch;            // never written; closed when the signal fires
  std::atomic<uint32_t> exiting{0};  // how often it has fired
  const std::string Name;

  void Close() {
    if (exiting.fetch_add(1) == 0) Ch.close();
  }
  bool Fired() const { return exiting.load() > 0; }
};
using RestartSignal = std::shared_ptr<multicloseChanType>;

// Works on `conn` until it is done or `restart` fires (then it must return promptly).
using CommFunc = std::function<CommFuncExitcode(const std::shared_ptr<Conn>& conn, const RestartSignal& restart)>;

// Starts the channel task; any way of starting a task will do.
using Launcher = std::function<void(std::function<void()> channelTask)>;

struct AgentChannel {
  std::shared_ptr<runtime::Chan<bool>> ExitRequest;     // the caller closes it to end the channel
  std::shared_ptr<runtime::Chan<bool>> ExitCompletion;  // closed once everything has stopped
};

// Opens the channel on `socketPath`: dialling when `active`, else listening (on the calling task,
// before the channel starts: the error is the failure to prepare the path or to listen). Reports
// "Started", "OK", "Error" and "Exited" under `checkinName` in `checkins` unless that is null.
// Without a launcher, the channel runs as a robust task. An empty function list gives a channel
// that has already ended.
runtime::Result<AgentChannel> ConnectAgents(std::string socketPath, std::shared_ptr<health::checkin::Table> checkins,
                                            std::string checkinName, bool active, Launcher launcher,
                                            std::vector<CommFunc> functions);

// The pause between two attempts to dial or accept.
inline constexpr std::chrono::milliseconds kRedialPause{250};
// One warning per this many failed attempts over the channel's life (about one a minute).
inline constexpr uint32_t kFailuresPerWarning = 240;

namespace testing {
// Tests see the warning after fewer failures than a minute's worth; the agent never calls this.
void SetFailuresPerWarning(uint32_t n);
}  // namespace testing

}  // namespace qz::telemetry
