#include "support/wait.h"

#include <algorithm>
#include <thread>

namespace qz::testing {

::testing::AssertionResult WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + limit;
  // Quick conditions are met within a few milliseconds; the ones that ask another process
  // (a file it writes, a fake server) are not asked more than every 50 ms.
  milliseconds pause{1};
  for (;;) {
    if (condition()) return ::testing::AssertionSuccess();
    const auto now = steady_clock::now();
    if (now >= deadline)
      return ::testing::AssertionFailure() << "the condition was still false after " << limit.count() << " ms";
    std::this_thread::sleep_for(std::min<steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, milliseconds(50));
  }
}

}  // namespace qz::testing
