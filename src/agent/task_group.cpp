#include "agent/task_group.h"

#include <utility>

#include "health/checkin.h"
#include "runtime/robust_runner.h"
#include "runtime/task.h"

namespace qz::agent {

namespace checkin = health::checkin;

void Go(std::string name, std::function<void()> body) { runtime::Task(std::move(name), std::move(body)).detach(); }

void GoSampler(const RunContext& run, const std::string& name,
               std::function<void(runtime::Chan<runtime::Tick>&)> body) {
  auto sub = run.ticker->Subscribe(name);
  runtime::GoRobust(name, [name, sub, checkins = run.checkins, body = std::move(body)] {
    checkins->Update(name, checkin::status::Started, "");
    body(sub->C());
    sub->Unsubscribe();
    checkins->Update(name, checkin::status::Exited, "");
  });
}

}  // namespace qz::agent
