#include "runtime/task.h"

#include <pthread.h>

#include "log/log.h"
#include "runtime/panic.h"

namespace qz::runtime {

namespace {
thread_local std::string currentName = "main";
}

void SetTaskName(std::string_view name) {
  currentName = std::string(name);
  std::string shortName(name.substr(0, 15));
  pthread_setname_np(pthread_self(), shortName.c_str());
}

const std::string& TaskName() { return currentName; }

Task::Task(std::string name, std::function<void()> body) : name_(std::move(name)) {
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
