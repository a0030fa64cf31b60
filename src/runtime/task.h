#pragma once
// Named tasks. A task is a thread that carries its name (visible in `top -H` and stack dumps).
// What escapes a task body is a crash of the agent: it is logged with the task's name and stack
// and the process ends with status 2, as an unrecovered panic would end it. Tasks never take
// SIGHUP, SIGINT or SIGTERM: those go to a thread outside the tasks (normally the main thread),
// whose handler feeds the signal queue.
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace qz::runtime {

class Task {
 public:
  Task() = default;
  Task(std::string name, std::function<void()> body);
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept;
  ~Task();  // joins

  const std::string& name() const { return name_; }
  bool joinable() const { return thread_.joinable(); }
  void join();
  void detach();

 private:
  std::string name_;
  std::thread thread_;
};

// Names the calling thread (the kernel keeps the first 15 bytes) and remembers the full name.
void SetTaskName(std::string_view name);
const std::string& TaskName();

}  // namespace qz::runtime
