#pragma once
// The single-instance lock: an exclusive advisory lock on directory/name, held until the process
// ends (its descriptor is never closed).
#include <string>

#include "runtime/result.h"

namespace qz::sys {

// What LockProcess found: nothing (the lock is this process's), another process holding the
// lock, or another failure with its own text.
struct LockOutcome {
  runtime::Error err;
  bool heldElsewhere = false;

  explicit operator bool() const { return bool(err); }
  const std::string& text() const { return err.text(); }
};

// Creates `directory` (mode 0755, parents too; failing that is fatal), refuses a directory that
// other users can change (see log/own_files.h), opens or creates the file read-only with mode
// 0400 without following a link (anything but a regular file is refused) and locks it exclusively
// without waiting.
LockOutcome LockProcess(const std::string& directory, const std::string& name);

}  // namespace qz::sys
