#pragma once
// Which options the configuration kept at the API may set. The API is a remote control plane: it
// tunes what the agent measures and how much it keeps, but a root process never lets it choose
// local files, sockets or programs, where credentials go, whether TLS is checked, or who the
// agent is. Those are set on the host only.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qz::agent {

// Whether only a source on this host (command line, environment, configuration files, parameter
// store) may set `option`.
bool HostOnlyOption(std::string_view option);

// Removes the host-only options from a configuration fetched from the API; returns their names,
// sorted, for the log.
std::vector<std::string> DropHostOnlyOptions(std::map<std::string, std::string>& apiConfig);

}  // namespace qz::agent
