#pragma once
// Container names of processes: "HN=" + 12 lower-case hex digits (from the HOSTNAME variable, or
// from a Docker container id in the device cgroup path) or "LX=" + the LXC container name.
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace qz::sys {

// The container name of process `pid`; the error lists why each source failed, joined by "; ".
// `nsSupport` false fails at once with "no NS support".
runtime::Result<std::string> getContainerName(int pid, bool nsSupport);

// The name from a process environment (NUL-separated entries), or empty with a reason added.
std::string containerNameFromEnviron(std::string_view environ, std::vector<std::string>& reasons);
// The name from a process cgroup file (Docker, then LXC), or empty with the reasons added.
std::string containerNameFromCgroup(std::string_view cgroup, std::vector<std::string>& reasons);

// Whether `name` (any case) is a name of this host: "", "localhost", ..., the host's own name.
bool IsLocalHostName(std::string_view name);

}  // namespace qz::sys
