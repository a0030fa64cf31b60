#pragma once
// Second-resolution time stamps shared by samples, check-ins and API records, and the spreading
// of periodic work over a window.
#include <chrono>
#include <cstdint>
#include <optional>

namespace qz::log {

// Unix seconds, unsigned 32-bit.
using Ts = std::uint32_t;

// The current Unix second.
Ts Now();
// `ts` as a UTC time point.
std::chrono::sys_seconds Time(Ts ts);

// A second within [start, start + n), the same for the same start and spread: start plus the
// first four bytes (big-endian) of the MD5 digest of the big-endian bytes of start + spread,
// modulo n (all in unsigned 32-bit arithmetic). An empty window (n = 0) gives start.
Ts RandomlyWithinNext(Ts start, std::uint32_t n, std::optional<std::uint32_t> spread = std::nullopt);

}  // namespace qz::log
