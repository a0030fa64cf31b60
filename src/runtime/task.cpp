#include "runtime/task.h"

#include <pthread.h>

#include "log/log.h"
#include "runtime/panic.h"
#include "runtime/signals.h"

namespace qz::runtime {

namespace {

thread_local std::string currentName = "main";

// Blocks the standard signals on the calling thread for its lifetime. A new thread inherits its
// creator's signal mask, so tasks created under it start with them blocked: the kernel hands them
// to a thread outside the tasks. A task's system calls are then never cut short by them, and a
// signal never lands on a task blocked in a call that may not let the handler run (the signal
// queue's own pipe reader, under ThreadSanitizer, whose handlers run only at calls it knows to
// block).
class StandardSignalsBlocked {
 public:
  StandardSignalsBlocked() {
    const sigset_t standard = StandardSignals();
    pthread_sigmask(SIG_BLOCK, &standard, &previous_);
  }
  ~StandardSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  StandardSignalsBlocked(const StandardSignalsBlocked&) = delete;
  StandardSignalsBlocked& operator=(const StandardSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace

void SetTaskName(std::string_view name) {
  currentName = std::string(name);
  std::string shortName(name.substr(0, 15));
  pthread_setname_np(pthread_self(), shortName.c_str());
}

const std::string& TaskName() { return currentName; }

Task::Task(std::string name, std::function<void()> body) : name_(std::move(name)) {
  StandardSignalsBlocked inherited;
  thread_ = std::thread([name = name_, body = std::move(body)] {
    SetTaskName(name);
    try {
      body();
    } catch (...) {
      auto e = std::current_exception();
      log::Writef(log::ERROR, "task {} crashed: {}\n{}", name, DescribeException(e), StackOfException(e));
      log::Exit(2);
    }
  });
}

Task& Task::operator=(Task&& other) noexcept {
  if (thread_.joinable()) thread_.join();
  name_ = std::move(other.name_);
  thread_ = std::move(other.thread_);
  return *this;
}

Task::~Task() {
  if (thread_.joinable()) thread_.join();
}

void Task::join() {
  if (thread_.joinable()) thread_.join();
}

void Task::detach() {
  if (thread_.joinable()) thread_.detach();
}

}  // namespace qz::runtime
