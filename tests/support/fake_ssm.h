#pragma once
// The fake parameter store (fake_ssm_server.py) as a child process: it answers the parameter
// store's API and checks every request's AWS signature with botocore. It ends with this object.
#include <string>

#include "support/files.h"
#include "support/processes.h"

namespace qz::testing {

class FakeSsm {
 public:
  // `stateJson`: see fake_ssm_server.py. Starts the server and waits for its port.
  explicit FakeSsm(const std::string& stateJson);

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  TempDir dir_;  // of the state file; outlives the server
  Child server_;
  int port_ = 0;
};

}  // namespace qz::testing
