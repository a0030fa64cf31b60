#pragma once
// The agent's own files (log, query log, lock) as a root process must open them in directories that
// other local users may reach: never through a symbolic link, never anything but a regular file (a
// FIFO or a device planted at the path would hang or misdirect the agent), and only inside
// directories that no other user can change.
#include <sys/types.h>

#include <string>

#include "log/result.h"

namespace qz::log {

// Opens `path` with `flags` (O_CLOEXEC and O_NOFOLLOW are added; O_CREAT creates it with `mode`).
// A symbolic link at the path, or anything other than a regular file, is refused without
// blocking: "open PATH: not a regular file".
// Returns the descriptor.
Result<int> OpenOwnFile(const std::string& path, int flags, mode_t mode = 0640);

// Whether the agent may keep its files in `dir`: the directory and every directory above it
// (after resolving links) must belong to root or to the agent's own user; `dir` itself must not be
// writable by other users, nor by a group other than root's or the agent's; a directory above it
// may be writable by others only with the sticky bit (as /tmp is), which keeps them from replacing
// what the agent made there. The error names the first directory that fails.
Error CheckOwnDirectory(const std::string& dir);

// Creates `dir` and its missing parents with `mode` (like mkdir -p), then checks it as above.
Error MakeOwnDirectory(const std::string& dir, mode_t mode = 0755);

}  // namespace qz::log
