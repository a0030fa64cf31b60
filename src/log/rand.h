#pragma once
// Random identifiers from the operating system's secure random source.
#include <span>
#include <string>

#include "log/result.h"

namespace qz::log {

// Fills `out` with random bytes, or says why it could not.
using RandomSource = Error (*)(std::span<unsigned char> out);

// The operating system's secure random source, through OpenSSL.
Error SecureRandom(std::span<unsigned char> out);

// What the process does when Rand's source fails: without a secure source an identifier could
// repeat, and no caller can carry on safely. The agent installs its fatal exit before anything
// asks for an identifier; without one, or when it returns, Rand gives an empty identifier.
using RandFailure = void (*)(const Error& err);
void SetRandFailure(RandFailure failure);

// `length` random bytes (16 by default) from `source` as lower-case hexadecimal, two digits per
// byte. When the source fails, the installed failure is called with
// "secure random source failed: <why>".
std::string Rand(int length = 16, RandomSource source = SecureRandom);

}  // namespace qz::log
