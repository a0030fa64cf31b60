#pragma once
// The single-instance lock: an exclusive advisory lock on directory/name, held until the process
// ends (its descriptor is never closed).
#include <string>

#include "runtime/result.h"

namespace qz::sys {

// Creates `directory` (mode 0755, parents too; failing that is fatal), opens or creates the
// file read-only with mode 0400 and locks it exclusively without waiting. A lock held by another
// process returns the system's error.
runtime::Error LockProcess(const std::string& directory, const std::string& name);

}  // namespace qz::sys
