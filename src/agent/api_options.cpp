#include "agent/api_options.h"

#include <algorithm>
#include <array>

namespace qz::agent {

namespace {

constexpr std::array<std::string_view, 27> kHostOnly = {
    // Local files and directories a root process would create or write, or read packets from.
    "dump-file", "log-dir", "log-type", "lock-dir", "pid-dir", "run-dir", "query-log",
    // Programs run and local sockets connected to (query text and telemetry go there).
    "pcap-helper", "aggr-uri", "metrics-agent-name", "mysql-metrics-uri",
    // Where the API token goes and how TLS is checked on the way.
    "api-uri", "api-token", "proxy-uri", "skip-certs", "override-os-certs",
    // The agent's identity: the API's answer belongs to this host id.
    "host-id",
    // The configuration engine's own: which sources are read, and outputs that end the process.
    "config-file", "config-file-strict", "parameter-store-prefix", "help", "h", "help-json", "help-secret", "license",
    "version", "build-version"};

}  // namespace

bool HostOnlyOption(std::string_view option) {
  return std::find(kHostOnly.begin(), kHostOnly.end(), option) != kHostOnly.end();
}

std::vector<std::string> DropHostOnlyOptions(std::map<std::string, std::string>& apiConfig) {
  std::vector<std::string> dropped;
  for (auto it = apiConfig.begin(); it != apiConfig.end();) {
    if (HostOnlyOption(it->first)) {
      dropped.push_back(it->first);
      it = apiConfig.erase(it);
    } else {
      ++it;
    }
  }
  return dropped;  // map order: already sorted
}

}  // namespace qz::agent
