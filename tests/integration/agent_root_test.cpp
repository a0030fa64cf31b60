// The agent capturing live on the loopback device (needs root): real client traffic from the
// Elasticsearch client against a small server, then a terminate signal.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_fixture.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qz::testing::AgentProcess;
using qz::testing::Child;
using qz::testing::Slurp;
using qz::testing::WaitUntil;

const std::string kFixtures = QZ_SOURCE_DIR "/tests/fixtures";

class LiveAgentTest : public qz::testing::AgentTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "live capture needs root";
    AgentTest::SetUp();
    port = qz::testing::FreePort();
    server = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/python3", kFixtures + "/es_fake_server.py", "127.0.0.1",
                                 std::to_string(port)},
        false, Path("server.log"));
    ASSERT_TRUE(qz::testing::WaitListening(port));
  }
  std::string Binding() const { return "-binding=127.0.0.1:" + std::to_string(port); }
  // Starts the agent on lo and waits until its capture filter is installed: from then on the
  // kernel keeps the packets for it.
  std::unique_ptr<AgentProcess> StartCapturing(std::vector<std::string> extra = {}) {
    extra.push_back(Binding());
    extra.push_back("-capture-device=lo");
    auto agent = Start(Args(extra), Env());
    EXPECT_TRUE(WaitUntil([&] { return Slurp(LogFile()).find("Applying filter") != std::string::npos; }, 20s))
        << Slurp(LogFile()) << agent->Output();
    return agent;
  }
  // The client session the capture fixture was recorded from: four connections, three closed by
  // FIN and one by RST.
  void RunClientSession() {
    Child client({"/usr/bin/python3", kFixtures + "/es_client_session.py", std::to_string(port)}, false,
                 Path("client.log"));
    ASSERT_TRUE(WaitUntil([&] { return !client.Running(); }, 60s)) << Slurp(Path("client.log"));
  }

  int port = 0;
  std::unique_ptr<Child> server;
};

TEST_F(LiveAgentTest, ATerminateSignalReachesTheApiAndEndsTheAgentWithStatusZero) {
  auto agent = StartCapturing();
  RunClientSession();
  std::string log = Slurp(LogFile());
  EXPECT_NE(log.find("creating qz-es-query sniffer agent for device 1 of 1: lo("), std::string::npos) << log;

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(15s), 0) << Slurp(LogFile());
  log = Slurp(LogFile());
  EXPECT_NE(log.find("qz-es-query version 1.9.124 exiting on terminated [event:sent] \n"), std::string::npos) << log;

  bool shutdown = false;
  for (const auto& r : RequestsTo("POST", "/v2/events")) {
    auto event = json::parse(r["body"].get<std::string>());
    if (event["type"] != "Agent Shutdown") continue;
    shutdown = true;
    EXPECT_EQ(event["message"], "qz-es-query 1.9.124 stopped: signal received (terminated)");
  }
  EXPECT_TRUE(shutdown);
  ExpectNoTokenAnywhere();
}

}  // namespace
