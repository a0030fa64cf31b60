#pragma once
// The fixture of the tests that run the agent capturing live (needs root): a small Elasticsearch
// stand-in on a free loopback port, the agent capturing on lo, and the client session the bundled
// capture was recorded from.
#include <unistd.h>

#include <chrono>

#include <memory>
#include <string>
#include <vector>

#include "agent_fixture.h"

namespace qz::testing {

using namespace std::chrono_literals;

inline const std::string kFixtures = QZ_SOURCE_DIR "/tests/fixtures";

class LiveAgentTest : public AgentTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "live capture needs root";
    AgentTest::SetUp();
    port = FreePort();
    server = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", kFixtures + "/es_fake_server.py",
                                                              "127.0.0.1", std::to_string(port)},
                                     false, Path("server.log"));
    ASSERT_TRUE(WaitListening(port));
  }
  std::string Binding() const { return "-binding=127.0.0.1:" + std::to_string(port); }
  // Starts the agent on lo and waits until its capture filter is installed: from then on the
  // kernel keeps the packets for it.
  std::unique_ptr<AgentProcess> StartCapturing(std::vector<std::string> extra = {},
                                               const std::vector<std::string>& env = {}) {
    extra.push_back(Binding());
    extra.push_back("-capture-device=lo");
    auto agent = Start(Args(extra), Env(env));
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(LogFile()).find("Applying filter") != std::string::npos; }, 20s))
        << ReadFile(LogFile()) << agent->Output();
    return agent;
  }
  // The client session the capture fixture was recorded from: four connections, three closed by
  // FIN and one by RST.
  void RunClientSession() {
    Child client({"/usr/bin/python3", kFixtures + "/es_client_session.py", std::to_string(port)}, false,
                 Path("client.log"));
    ASSERT_TRUE(WaitUntil([&] { return !client.Running(); }, 60s)) << ReadFile(Path("client.log"));
  }

  int port = 0;
  std::unique_ptr<Child> server;
};

}  // namespace qz::testing
