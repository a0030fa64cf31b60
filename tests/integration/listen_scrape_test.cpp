// The agent's telemetry scraped through qz-listen: the real agent runs over the bundled capture
// with qz-listen as its aggregator, serving /metrics; curl reads the exposition, promtool checks
// it, and a real Prometheus scrapes it and answers queries about it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "agent_fixture.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qz::testing::AgentTest;
using qz::testing::Child;
using qz::testing::kCapture;
using qz::testing::ReadFile;
using qz::testing::WaitUntil;

// Runs a shell command; its standard output, and its exit status in `status`.
std::string Shell(const std::string& command, int& status) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) {
    status = -1;
    return out;
  }
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int s = ::pclose(p);
  status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
  return out;
}

TEST_F(AgentTest, PrometheusScrapesTheAgentThroughQzListen) {
  const std::string metrics = "127.0.0.1:" + std::to_string(qz::testing::FreePort());
  const std::string sock = Path("scraped.sock"), listenOut = Path("listen.out");
  Child listen({QZ_LISTEN_BIN, "--json", "--metrics-address", metrics, sock}, false, listenOut);
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(sock); }, 10s)) << ReadFile(listenOut);

  // The agent with qz-listen as its aggregator, in place of the fixture's.
  auto args = Args({"-dump-file=" + kCapture, "-log-type=stderr"});
  for (auto& a : args)
    if (a.rfind("-aggr-uri=", 0) == 0) a = "-aggr-uri=" + sock;
  auto agent = Start(args, Env());
  ASSERT_EQ(agent->Wait(30s), 0) << agent->Output();
  out = agent->Output();
  EXPECT_NE(out.find("Using aggregator URI " + sock), std::string::npos) << out;
  // Everything the sender wrote has been read once its connection has ended (the probe before it
  // carried nothing).
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::istringstream lines(ReadFile(listenOut));
        for (std::string line; std::getline(lines, line);) {
          auto at = line.find(": connection ended after ");
          if (at != std::string::npos && line.compare(at + 25, 2, "0 ") != 0) return true;
        }
        return false;
      },
      10s))
      << ReadFile(listenOut);

  int status = 0;
  std::string answer = Shell("curl -sS -i http://" + metrics + "/metrics", status);
  ASSERT_EQ(status, 0) << answer;
  ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << answer;
  const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
  // The capture's connection totals: four opened by SYN, three closed by FIN, one by RST.
  const std::string prefix = "agents_qz_es_query_connections_";
  for (const std::string& want :
       {"# TYPE " + prefix + "open_syn_tput_total counter\n" + prefix + "open_syn_tput_total{host=\"42\"} 4\n",
        prefix + "close_fin_tput_total{host=\"42\"} 3\n", prefix + "close_rst_tput_total{host=\"42\"} 1\n",
        "# TYPE " + prefix + "tracked_count gauge\n" + prefix + "tracked_count{host=\"42\"} 0\n"})
    EXPECT_NE(body.find(want), std::string::npos) << want << "\nin:\n" << body;

  // Prometheus's own checker: the format must parse (status 1 otherwise); of its naming rules only
  // one may be noted (status 3), as the agent's names are kept: a gauge whose name ends in "count".
  { std::ofstream(Path("scrape.txt")) << body; }
  std::string lint = Shell("promtool check metrics < " + Path("scrape.txt") + " 2>&1", status);
  EXPECT_TRUE(status == 0 || status == 3) << status << ": " << lint;
  std::istringstream notes(lint);
  for (std::string note; std::getline(notes, note);)
    EXPECT_NE(note.find(" non-histogram and non-summary metrics should not have \"_count\" suffix"), std::string::npos)
        << note;

  // A real Prometheus scraping every second.
  const int webPort = qz::testing::FreePort();
  {
    std::ofstream config(Path("prometheus.yml"));
    config << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
              "scrape_configs:\n  - job_name: qz\n    static_configs:\n      - targets: ['"
           << metrics << "']\n";
  }
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/prometheus")) << "scripts/setup installs Debian's prometheus";
  Child prometheus({"/usr/bin/prometheus", "--config.file=" + Path("prometheus.yml"),
                    "--storage.tsdb.path=" + Path("tsdb"), "--web.listen-address=127.0.0.1:" + std::to_string(webPort)},
                   false, Path("prometheus.log"));
  const std::string api = "http://127.0.0.1:" + std::to_string(webPort) + "/api/v1/";
  json result;
  const bool answered = static_cast<bool>(WaitUntil(
      [&] {
        int rc = 0;
        auto reply =
            json::parse(Shell("curl -sS '" + api + "query?query=" + prefix + "open_syn_tput_total' 2>/dev/null", rc),
                        nullptr, false);
        if (rc != 0 || !reply.is_object() || reply.value("status", "") != "success") return false;
        result = reply["data"]["result"];
        return result.is_array() && !result.empty();
      },
      60s));
  ASSERT_TRUE(answered) << ReadFile(Path("prometheus.log"));
  ASSERT_EQ(result.size(), 1u) << result.dump();
  EXPECT_EQ(result[0]["metric"]["host"], "42") << result.dump();
  EXPECT_EQ(result[0]["metric"]["job"], "qz") << result.dump();
  EXPECT_EQ(result[0]["value"][1], "4") << result.dump();
  // The scrape itself was healthy: Prometheus took every line.
  auto targets = json::parse(Shell("curl -sS '" + api + "targets'", status), nullptr, false);
  ASSERT_TRUE(targets.is_object()) << status;
  auto active = targets["data"]["activeTargets"];
  ASSERT_EQ(active.size(), 1u) << targets.dump();
  EXPECT_EQ(active[0]["health"], "up") << targets.dump();
  EXPECT_EQ(active[0]["lastError"], "") << targets.dump();
}

}  // namespace
