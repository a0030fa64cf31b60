#pragma once
// Random identifiers from the operating system's secure random source.
#include <string>

namespace qz::log {

// `length` random bytes (16 by default) as lower-case hexadecimal, two digits per byte.
std::string Rand(int length = 16);

}  // namespace qz::log
