#pragma once
// The fixture of the agent's integration tests: a temporary directory for every file of the run,
// the fake API, and the options that point the agent at them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "agent_process.h"
#include "support/fake_api.h"
#include "support/processes.h"

namespace qz::testing {

using namespace std::chrono_literals;
using nlohmann::json;

inline constexpr const char* kToken = "tok-4a5b6c7d8e9f-never-print-me";
inline const std::string kCapture = QZ_SOURCE_DIR "/tests/fixtures/es_session.pcap";

// The aggregator stand-in: qz-listen on a Unix socket (or a UDP host:port), one JSON line per
// value received.
class Aggregator {
 public:
  explicit Aggregator(const std::string& address, const std::string& outFile) : out_(outFile) {
    // The output file may hold what an earlier stand-in wrote: this one's line comes after.
    from_ = ReadFile(outFile).size();
    child_ = std::make_unique<Child>(std::vector<std::string>{QZ_LISTEN_BIN, "--json", address}, false, outFile);
    WaitUntil([&] { return !Listening().empty(); }, 10s);
  }
  // Where it listens, as it says: "unix PATH" or "udp HOST:PORT" (the port it bound).
  std::string Listening() const {
    const std::string head = "qz-listen: listening on ";
    std::string text = ReadFile(out_);
    auto at = text.find(head, from_);
    if (at == std::string::npos) return "";
    auto end = text.find('\n', at);
    return end == std::string::npos ? "" : text.substr(at + head.size(), end - at - head.size());
  }
  // The last value received of each metric, with its type letter.
  std::map<std::string, std::pair<double, std::string>> Values() const {
    std::map<std::string, std::pair<double, std::string>> last;
    std::istringstream lines(ReadFile(out_));
    for (std::string line; std::getline(lines, line);) {
      auto o = json::parse(line, nullptr, false);
      if (o.is_object() && o.contains("name"))
        last[o["name"]] = {o["value"].get<double>(), o["type"].get<std::string>()};
    }
    return last;
  }
  // Waits (at most `limit`) until a sender's connection that carried data has ended, so that
  // everything it sent is in the output (a connection that only probed the socket carries none).
  ::testing::AssertionResult WaitForSenderEnded(std::chrono::milliseconds limit = 10s) const {
    return WaitUntil(
        [&] {
          std::istringstream lines(ReadFile(out_));
          for (std::string line; std::getline(lines, line);) {
            auto at = line.find(": connection ended after ");
            if (at != std::string::npos && line.compare(at + 25, 2, "0 ") != 0) return true;
          }
          return false;
        },
        limit);
  }
  double Value(const std::string& name) const {
    auto v = Values();
    auto it = v.find(name);
    return it == v.end() ? -1 : it->second.first;
  }

 private:
  std::string out_;
  size_t from_ = 0;
  std::unique_ptr<Child> child_;
};

// What the bundled capture holds: four connections opened by SYN, three closed by FIN, one by RST.
inline bool HasSessionTotals(const Aggregator& aggregator) {
  const std::string prefix = "agents.qz_es_query.connections.";
  return aggregator.Value(prefix + "open.syn.tput") == 4 && aggregator.Value(prefix + "close.fin.tput") == 3 &&
         aggregator.Value(prefix + "close.rst.tput") == 1 && aggregator.Value(prefix + "tracked.count") == 0;
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api = std::make_unique<FakeApi>();
    aggregator = std::make_unique<Aggregator>(Path("aggregator.sock"), Path("telemetry.jsonl"));
  }

  std::string Path(const std::string& name) const { return dir.path() + "/" + name; }
  std::string LogFile() const { return Path("log/qz-es-query_42.log"); }

  // Options that keep every file of the run in the test's directory.
  std::vector<std::string> Args(const std::vector<std::string>& extra) const {
    std::vector<std::string> args = {QZ_ES_QUERY_BIN,
                                     "-host-id=42",
                                     std::string("-api-token=") + kToken,
                                     "-api-uri=" + api->url(),
                                     "-skip-certs",
                                     "-binding=127.0.0.1:9200",
                                     "-lock-dir=" + Path("lock"),
                                     "-run-dir=" + Path("run"),
                                     "-log-dir=" + Path("log"),
                                     "-aggr-uri=" + Path("aggregator.sock")};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  std::vector<std::string> Env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir.path()};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  std::unique_ptr<AgentProcess> Start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    return std::make_unique<AgentProcess>(argv, env, Path("output"));
  }
  // For an agent run as the unprivileged user: it may reach the test's directory, and the agent's
  // log and lock directories are its own (it refuses ones every user may change).
  void LeaveTheRunToTheUnprivilegedUser() {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    for (const char* sub : {"log", "lock"}) {
      std::filesystem::create_directories(Path(sub));
      ASSERT_EQ(::chown(Path(sub).c_str(), kUnprivilegedUser, kUnprivilegedUser), 0);
    }
  }
  // Runs the agent to its end (at most 30 s); its output is left in `out`.
  int RunAgent(const std::vector<std::string>& extra, const std::vector<std::string>& env = {}) {
    std::filesystem::remove(Path("output"));
    auto agent = Start(Args(extra), Env(env));
    int status = agent->Wait(30s);
    out = agent->Output();
    return status;
  }
  // Every request the fake API got so far.
  std::vector<json> Requests() { return api->Requests(); }
  std::vector<json> RequestsTo(const std::string& method, const std::string& pathPart) {
    std::vector<json> found;
    for (const auto& r : Requests())
      if (r["method"] == method && r["path"].get<std::string>().find(pathPart) != std::string::npos) found.push_back(r);
    return found;
  }
  void ExpectNoTokenAnywhere() {
    EXPECT_EQ(out.find(kToken), std::string::npos);
    EXPECT_EQ(ReadFile(LogFile()).find(kToken), std::string::npos);
    for (const auto& r : Requests()) EXPECT_EQ(r["body"].get<std::string>().find(kToken), std::string::npos);
  }

  qz::testing::TempDir dir;
  std::unique_ptr<FakeApi> api;
  std::unique_ptr<Aggregator> aggregator;  // listening on the agent's aggregator address
  std::string out;
};

}  // namespace qz::testing
