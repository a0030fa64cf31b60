#pragma once
// Errors returned as values: the one vocabulary of every library.
//
// - `Error` is Go's error: empty (false, written "<nil>") when the call succeeded, otherwise true
//   and carrying the exact text the user is shown. A call that only succeeds or fails returns it.
// - `Result<T>` is a value or an Error, with the std::expected interface: true when it holds the
//   value. A call that gives something or fails returns it.
// - A record with an `err` member only where a call gives both at once (the bytes written before
//   a write failed, the API's response to a failed request).
// - What happened, when it is not a failure, is a value of its own (an enum: the lock held by
//   another process, a request for the usage already answered), never a special error text.
// - No library ends the process: it returns one of these, and the agent decides the exit status
//   and writes the fatal line. Exceptions are only for panics (runtime/panic.h).
//
// Both are defined in log/result.h, since the log, the lowest library, returns them too.
#include "log/result.h"

namespace qz::runtime {

using log::BadResultAccess;
using log::Error;
using log::Result;

}  // namespace qz::runtime
