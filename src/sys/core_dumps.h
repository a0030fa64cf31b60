#pragma once
// The agent holds the API token, proxy passwords and cloud credentials in memory: a core dump or
// another process of the same user attaching to it must not carry them off.

namespace qz::sys {

// Makes the process non-dumpable (no core file; no attaching or reading its memory through /proc
// by processes of the same user) and sets its core-file limit to 0, which its children (the
// capture helper) inherit. Called first thing at start, before any secret is read.
void NoCoreDumps();

}  // namespace qz::sys
