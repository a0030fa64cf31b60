#pragma once
// Symbolic-link targets of any length.
#include <string>

#include "runtime/result.h"

namespace qz::sys {

// The target of the link at `path`, cut at its first NUL byte; "readlink <path>: <cause>" on
// failure.
runtime::Result<std::string> Readlink(const std::string& path);

}  // namespace qz::sys
