#pragma once
// The single-instance lock: an exclusive advisory lock on directory/name, held until the process
// ends (its descriptor is never closed).
#include <string>

#include "runtime/result.h"

namespace qz::sys {

// Creates `directory` with mode 0755, parents too; the error reads "error creating locking
// directory (DIRECTORY): REASON".
runtime::Error MakeLockDirectory(const std::string& directory);

// What LockProcess found: the lock is this process's, or another process holds it.
enum class Lock { Taken, HeldElsewhere };

// In `directory` (see MakeLockDirectory): refuses a directory that other users can change (see
// log/own_files.h), opens or creates the file read-only with mode 0400 without following a link
// (anything but a regular file is refused) and locks it exclusively without waiting. An error is
// a refusal or a failure with its own text.
runtime::Result<Lock> LockProcess(const std::string& directory, const std::string& name);

}  // namespace qz::sys
