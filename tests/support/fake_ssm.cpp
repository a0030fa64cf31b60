#include "support/fake_ssm.h"

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace qz::testing {

namespace {

// The server's command line, with its state written to `dir` first.
std::vector<std::string> commandLine(const TempDir& dir, const std::string& stateJson) {
  const std::string stateFile = dir / "state.json";
  WriteFile(stateFile, stateJson);
  return {"/usr/bin/python3", QZ_SOURCE_DIR "/tests/support/fake_ssm_server.py", stateFile};
}

}  // namespace

FakeSsm::FakeSsm(const std::string& stateJson) : server_(commandLine(dir_, stateJson), true) {
  const std::string line = server_.ReadLine();
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) throw std::runtime_error("the fake parameter store did not start: " + line);
}

}  // namespace qz::testing
