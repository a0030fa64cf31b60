#pragma once
// Kernel release and version numbers "%d.%d.%d" (each part at most 9999), compared numerically.
#include <string>
#include <utility>

#include "runtime/result.h"

namespace qz::sys {

// /proc/sys/kernel/osrelease up to its first line feed, with the read error if any.
runtime::Result<std::string> GetOsRelease();

// "5.15.0-91-generic" -> "5.15.0", "6.1" -> "6.1.0"; "invalid version string '<cut text>'" when a
// part is empty, not a number or above 9999.
runtime::Result<std::string> NewGeneric(const std::string& text);
// Each of the three parts zero-padded to `width` digits (4 when width < 1); a malformed version
// counts as 0.0.0, a malformed part as 0 together with the parts after it.
std::string Padded(const std::string& version, int width = 4);
// -1, 0 or 1 by the byte order of the padded forms (numeric order for parts up to 9999).
int Compare(const std::string& a, const std::string& b);

}  // namespace qz::sys
