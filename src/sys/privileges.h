#pragma once
// Whether this process may capture packets itself, or needs the privileged capture helper.
#include <string>

namespace qz::sys {

// Level 0: always. Root: always. Level 2: the effective capability set holds the raw-socket
// capability (CAP_NET_RAW, bit 13). Any other level: only root. Doubts answer false.
bool CurrentProcessHasPrivileges(int level);

// Whether the "CapEff:" line of the process status file at `statusPath` grants CAP_NET_RAW; false
// when the file cannot be read or has no decodable line.
bool StatusGrantsRawSockets(const std::string& statusPath);

}  // namespace qz::sys
