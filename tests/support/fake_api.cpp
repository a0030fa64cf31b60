#include "support/fake_api.h"

#include <csignal>
#include <stdexcept>

#include "support/wait.h"

namespace qz::testing {

namespace {

std::vector<std::string> commandLine(FakeApi::Scheme scheme) {
  std::vector<std::string> argv = {"/usr/bin/python3", QZ_SOURCE_DIR "/tests/support/fake_api.py"};
  if (scheme == FakeApi::Https) {
    argv.push_back("--certdir");
    argv.push_back(FakeApi::CertDir().path());
  }
  return argv;
}

}  // namespace

TempDir& FakeApi::CertDir() {
  static TempDir dir;
  return dir;
}

FakeApi::FakeApi(Scheme scheme) : scheme_(scheme), child_(commandLine(scheme), true) {
  // The agent ignores SIGPIPE at start-up; a test process that talks to this server does the same,
  // so that a connection the server drops fails a request instead of ending the test.
  signal(SIGPIPE, SIG_IGN);
  std::string first = child_.ReadLine();
  if (first.empty()) throw std::runtime_error("fake_api.py did not start");
  port_ = nlohmann::json::parse(first).at("port").get<int>();
  if (scheme == Https) caPem_ = ReadFile(CertDir().path() + "/ca.pem");
}

std::string FakeApi::url() const {
  return std::string(scheme_ == Https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

nlohmann::json FakeApi::command(const nlohmann::json& cmd) {
  std::lock_guard lock(mu_);
  child_.WriteLine(cmd.dump());
  std::string reply = child_.ReadLine();
  if (reply.empty()) throw std::runtime_error("fake_api.py ended");
  return nlohmann::json::parse(reply);
}

void FakeApi::Answer(const nlohmann::json& answer) {
  nlohmann::json cmd = answer;
  cmd["cmd"] = "answer";
  command(cmd);
}

void FakeApi::Route(const std::string& pathPrefix, const nlohmann::json& answer) {
  nlohmann::json cmd = answer.is_null() ? nlohmann::json::object() : answer;
  cmd["cmd"] = "route";
  cmd["path"] = pathPrefix;
  command(cmd);
}

void FakeApi::Release() { command({{"cmd", "release"}}); }

void FakeApi::Down() { command({{"cmd", "down"}}); }

void FakeApi::Up() { command({{"cmd", "up"}}); }

std::vector<nlohmann::json> FakeApi::Requests(const std::string& pathPrefix) {
  return command({{"cmd", "requests"}, {"path", pathPrefix}}).at("requests").get<std::vector<nlohmann::json>>();
}

std::vector<nlohmann::json> FakeApi::Take(const std::string& pathPrefix) {
  return command({{"cmd", "requests"}, {"path", pathPrefix}, {"take", true}})
      .at("requests")
      .get<std::vector<nlohmann::json>>();
}

std::vector<nlohmann::json> FakeApi::WaitFor(size_t n, const std::string& pathPrefix, std::chrono::milliseconds limit) {
  std::vector<nlohmann::json> got;
  WaitUntil([&] { return (got = Requests(pathPrefix)).size() >= n; }, limit);
  return got;
}

}  // namespace qz::testing
