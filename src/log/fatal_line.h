#pragma once
// Lines that end the process reach the person who started it: when the log goes to a file or to
// syslog, a fatal line is repeated on the standard error the process started with (kept aside
// before the log file takes that descriptor over). Started from a terminal, the agent also says
// there where the log goes ("logging to PATH") when UseLogfile or UseSyslog switch the output.
#include <string_view>

#include "log/log.h"

namespace qz::log {

// WriteLine for a line that ends the process; on standard error once only when that is where
// the log goes anyway.
void WriteFatalLine(std::string_view text, const SourceLocation& where);

}  // namespace qz::log
