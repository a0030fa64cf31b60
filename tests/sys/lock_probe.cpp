// Takes the single-instance lock as the agent does and holds it until standard input closes.
// Prints "locked" once it holds the lock; on failure prints the error and exits with status 5
// when another process holds the lock, 6 for any other failure.
#include <unistd.h>

#include <cstdio>

#include "sys/process_lock.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DIR NAME\n", argv[0]);
    return 2;
  }
  if (auto err = qz::sys::LockProcess(argv[1], argv[2])) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return err.heldElsewhere ? 5 : 6;
  }
  std::printf("locked\n");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}
