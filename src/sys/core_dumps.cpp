#include "sys/core_dumps.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace qz::sys {

void NoCoreDumps() {
  // Both: the limit alone is ignored when core files go to a pipe handler, and dumpability is
  // reset by an exec, where the limit stays.
  struct rlimit none {
    0, 0
  };
  (void)::setrlimit(RLIMIT_CORE, &none);
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace qz::sys
