#include "base/thread_safety.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qz::base {
namespace {

using namespace std::chrono_literals;

struct Guarded {
  Mutex mu;
  std::condition_variable cv;
  long n GUARDED_BY(mu) = 0;
  bool ready GUARDED_BY(mu) = false;
};

TEST(MutexLock, KeepsIncrementsWhole) {
  Guarded g;
  constexpr long kPerThread = 100000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (long i = 0; i < kPerThread; ++i) {
        MutexLock lock(g.mu);
        ++g.n;
      }
    });
  }
  for (auto& t : threads) t.join();
  MutexLock lock(g.mu);
  EXPECT_EQ(g.n, 4 * kPerThread);
}

TEST(MutexLock, UnlockLetsAnotherTaskInAndLockTakesItBack) {
  Guarded g;
  MutexLock lock(g.mu);
  g.n = 1;
  lock.Unlock();
  // The other task can only finish while this one does not hold the mutex.
  std::thread other([&] {
    MutexLock inner(g.mu);
    g.n = 2;
  });
  other.join();
  lock.Lock();
  EXPECT_EQ(g.n, 2);
}

TEST(MutexLock, WaitReturnsOnceThePredicateHolds) {
  Guarded g;
  std::thread producer([&] {
    {
      MutexLock lock(g.mu);
      g.n = 42;
      g.ready = true;
    }
    g.cv.notify_one();
  });
  MutexLock lock(g.mu);
  lock.Wait(g.cv, [&]() REQUIRES(g.mu) { return g.ready; });
  EXPECT_EQ(g.n, 42);
  lock.Unlock();
  producer.join();
}

TEST(MutexLock, TimedWaitsTellWhetherThePredicateHeld) {
  Guarded g;
  MutexLock lock(g.mu);
  auto ready = [&]() REQUIRES(g.mu) { return g.ready; };
  EXPECT_FALSE(lock.WaitFor(g.cv, 1ms, ready));
  EXPECT_FALSE(lock.WaitUntil(g.cv, std::chrono::steady_clock::now(), ready));
  g.ready = true;
  EXPECT_TRUE(lock.WaitFor(g.cv, 1h, ready));  // holds already: no wait
  EXPECT_TRUE(lock.WaitUntil(g.cv, std::chrono::steady_clock::now() + 1h, ready));
  ++g.n;  // still held after every wait
  EXPECT_EQ(g.n, 1);
}

// The analysis itself: thread_safety_cases.cpp marks each line that must be refused.
TEST(ThreadSafetyAnalysis, RefusesExactlyTheMarkedLines) {
  const std::string compiler = QZ_CLANGXX;
  if (compiler.empty() || compiler.find("NOTFOUND") != std::string::npos) GTEST_SKIP() << "no clang++ found";
  const std::string cases = std::string(QZ_SOURCE_DIR) + "/tests/base/thread_safety_cases.cpp";

  std::map<int, std::string> expected;  // line -> text of the error it must draw
  std::ifstream in(cases);
  ASSERT_TRUE(in) << cases;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (auto at = line.find("// expect: "); at != std::string::npos) expected[number] = line.substr(at + 11);
  }
  ASSERT_GE(expected.size(), 5u);

  const std::string command = compiler + " -std=c++20 -fsyntax-only -Wthread-safety -Werror=thread-safety -I" +
                              QZ_SOURCE_DIR + "/src " + cases + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  const int status = ::pclose(pipe);
  EXPECT_NE(status, 0) << "the marked lines compiled";

  std::map<int, std::vector<std::string>> errors;  // line -> errors on it
  const std::regex error(":([0-9]+):[0-9]+: error: (.*)");
  std::istringstream lines(output);
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_search(line, m, error)) errors[std::stoi(m[1])].push_back(m[2]);
  }
  for (const auto& [number, text] : expected) {
    const auto& found = errors[number];
    bool matched = false;
    for (const auto& e : found) matched = matched || e.find(text) != std::string::npos;
    EXPECT_TRUE(matched) << "line " << number << " should draw \"" << text << "\"\n" << output;
  }
  for (const auto& [number, found] : errors) {
    if (!found.empty())
      EXPECT_TRUE(expected.contains(number)) << "unexpected error on line " << number << ": " << found[0];
  }
}

}  // namespace
}  // namespace qz::base
