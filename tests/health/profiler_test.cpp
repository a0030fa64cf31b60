#include "health/profiler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "api/client.h"
#include "support/fake_api.h"
#include "support/output_capture.h"

namespace qz::health {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string base64Decode(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  if (n < 0) return "";
  size_t pad = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++pad;
  out.resize(size_t(n) - pad);
  return out;
}

// A named thread that sleeps in short steps (so it blocks often) inside a function whose name
// the stack profile must show, until it is told to go.
extern "C" __attribute__((noinline)) void ParkedForProfile(std::atomic<bool>* go) {
  while (!go->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  asm volatile("");
}

class ParkedThread {
 public:
  explicit ParkedThread(const char* name, bool blockSignals = false) {
    thread_ = std::thread([this, name, blockSignals] {
      pthread_setname_np(pthread_self(), name);
      if (blockSignals) {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
      }
      ready_ = true;
      ParkedForProfile(&go_);
    });
    while (!ready_) std::this_thread::yield();
  }
  ~ParkedThread() {
    go_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> ready_{false}, go_{false};
  std::thread thread_;
};

TEST(Profiler, BadSpecificationsAreRefused) {
  testing::FakeApi fake(testing::FakeApi::Http);
  api::SetBaseURL(fake.url());
  auto client = api::NewClient("token");
  struct Case {
    const char* spec;
    const char* error;
  };
  const Case cases[] = {
      {"cpu", "prof: option 'cpu' isn't type/duration"},
      {"cpu/1s/2s", "prof: option 'cpu/1s/2s' isn't type/duration"},
      {"cpu/abc", "prof: bad duration in option 'cpu/abc': time: invalid duration \"abc\""},
      {"disk/30s", "prof: bad profile type in option 'disk/30s'"},
      {"cpu/0s", "prof: bad duration in option 'cpu/0s': the interval must be positive"},
      {"mutex/1s",
       "prof: mutex profiles are not available: lock contention is not recorded (option "
       "'mutex/1s')"},
#ifndef QZ_HEAP_PROFILER
      {"heap/1s", "prof: heap profiles are not available in this build (option 'heap/1s')"},
#endif
  };
  for (const Case& c : cases) {
    runtime::Error err = Profile(*client, 42, "qz-es-query", c.spec);
    EXPECT_EQ(err.text(), c.error) << c.spec;
  }
  EXPECT_TRUE(fake.Requests().empty());
}

TEST(Profiler, ThreadStacksShowEveryThread) {
  ParkedThread parked("qz-parked");
  ParkedThread deaf("qz-deaf", /*blockSignals=*/true);
  std::string stacks = ThreadStacks();
  auto at = stacks.find("\"qz-parked\"\n");
  ASSERT_NE(at, std::string::npos) << stacks;
  auto end = stacks.find("\n\n", at);
  EXPECT_THAT(stacks.substr(at, end - at), HasSubstr("ParkedForProfile")) << stacks;
  at = stacks.find("\"qz-deaf\"\n");
  ASSERT_NE(at, std::string::npos) << stacks;
  EXPECT_THAT(stacks.substr(at), StartsWith("\"qz-deaf\"\n  (no answer"));
  // The calling thread shows its own stack too.
  EXPECT_THAT(stacks, HasSubstr("qz::health::ThreadStacks"));
  EXPECT_THAT(stacks, HasSubstr("testing::Test::Run()"));
}

// Each type that can be recorded sends its profile once per interval until stopped.
class ProfileTypes : public ::testing::TestWithParam<std::string> {};

TEST_P(ProfileTypes, SendsOneProfilePerInterval) {
  const std::string type = GetParam();
  ParkedThread parked("qz-parked");
  testing::FakeApi fake(testing::FakeApi::Http);
  api::SetBaseURL(fake.url());
  auto client = api::NewClient("token");
  runtime::Chan<bool> stop(1);
  runtime::Error err;
  qz::testing::OutputCapture stderrCapture;
  std::thread profiler([&] { err = Profile(*client, 42, "qz-es-query", type + "/150ms", &stop); });
  auto reqs = fake.WaitFor(2);
  stop.close();
  profiler.join();
  std::string log = stderrCapture.Take();
  EXPECT_FALSE(err) << err.text();
  EXPECT_THAT(log, HasSubstr("will send " + type + " profile every 150ms"));
  EXPECT_THAT(log, HasSubstr("sent " + type + " profile"));
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/v2/hosts/42/agents/qz-es-query/profiles/" + type);
  std::string profile = base64Decode(reqs[1]["json"].get<std::string>());
  if (type == "cpu") {
    // gperftools' binary format starts with the header words 0, 3, 0.
    ASSERT_GE(profile.size(), 3 * sizeof(uintptr_t));
    uintptr_t header[3];
    memcpy(header, profile.data(), sizeof header);
    EXPECT_EQ(header[0], 0u);
    EXPECT_EQ(header[1], 3u);
    EXPECT_EQ(header[2], 0u);
  } else if (type == "heap") {
    EXPECT_THAT(profile, StartsWith("heap profile:"));
  } else if (type == "block") {
    // The parked thread sleeps in 1 ms steps: it blocked during the interval.
    auto at = profile.find("\tqz-parked\t");
    ASSERT_NE(at, std::string::npos) << profile;
    EXPECT_GT(std::atoi(profile.c_str() + at + strlen("\tqz-parked\t")), 0) << profile;
  } else if (type == "threadcreate") {
    EXPECT_THAT(profile, HasSubstr("\tqz-parked\t"));
  } else {
    EXPECT_THAT(profile, HasSubstr("ParkedForProfile"));
  }
}

INSTANTIATE_TEST_SUITE_P(Types, ProfileTypes,
                         ::testing::Values("cpu",
#ifdef QZ_HEAP_PROFILER
                                           "heap",
#endif
                                           "block", "threadcreate", "stacks"));

}  // namespace
}  // namespace qz::health
