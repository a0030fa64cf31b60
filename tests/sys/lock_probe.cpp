// Takes the single-instance lock as the agent does and holds it until standard input closes.
// Prints "locked" once it holds the lock; otherwise prints why and exits with status 5 when
// another process holds the lock (saying so as the system does), 1 when the directory cannot be
// made, 6 for any other failure.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sys/process_lock.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DIR NAME\n", argv[0]);
    return 2;
  }
  if (auto err = qz::sys::MakeLockDirectory(argv[1])) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  auto lock = qz::sys::LockProcess(argv[1], argv[2]);
  if (!lock) {
    std::fprintf(stderr, "%s\n", lock.error().text().c_str());
    return 6;
  }
  if (*lock == qz::sys::Lock::HeldElsewhere) {
    std::fprintf(stderr, "%s\n", std::strerror(EWOULDBLOCK));
    return 5;
  }
  std::printf("locked\n");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}
