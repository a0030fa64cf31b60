#include "fake_api.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qz::health::test {

FakeApi::FakeApi(int status, double delaySeconds) {
  char tmpl[] = "/tmp/qz_health_fake_api.XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  records_ = dir_ + "/requests.jsonl";
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string script = std::string(QZ_SOURCE_DIR) + "/tests/health/fake_api.py";
  std::string statusText = std::to_string(status), delayText = std::to_string(delaySeconds);
  const char* argv[] = {"/usr/bin/python3", script.c_str(), "--records", records_.c_str(),
                        "--status", statusText.c_str(), "--delay", delayText.c_str(), nullptr};
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  stdinFd_ = in[1];
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start fake_api.py");
  }
  FILE* f = fdopen(out[0], "r");
  if (!f || fscanf(f, "port %d", &port_) != 1) {
    if (f) fclose(f);
    throw std::runtime_error("fake_api.py did not report its port");
  }
  fclose(f);
}

FakeApi::~FakeApi() {
  close(stdinFd_);
  if (pid_ > 0) {
    int st = 0;
    // The server ends on the end of its input; a request stuck in a delay ends with it.
    for (int i = 0; i < 100 && waitpid(pid_, &st, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (waitpid(pid_, &st, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<nlohmann::json> FakeApi::requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(records_);
  std::string line;
  // A line still being written has no line end yet: it is read next time.
  while (std::getline(in, line) && !in.eof())
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::vector<nlohmann::json> FakeApi::waitFor(size_t n, std::chrono::seconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto got = requests();
    if (got.size() >= n || std::chrono::steady_clock::now() > deadline) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace qz::health::test
