#include "sys/process_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "log/log.h"
#include "log/own_files.h"

namespace qz::sys {

namespace {

// Like `mkdir -p` with mode 0755 (before umask) for every directory it creates.
std::error_code makeDirectories(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
      return std::error_code(errno, std::generic_category());
  }
  if (!std::filesystem::is_directory(dir, ec))
    return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  return {};
}

}  // namespace

LockOutcome LockProcess(const std::string& directory, const std::string& name) {
  if (auto ec = makeDirectories(directory))
    log::Fatalf("error creating locking directory ({}): {}", directory, ec.message());
  // Whoever can change the directory could hold the lock, or plant a link that makes this
  // (root) process create a file where they choose.
  if (auto unsafe = log::CheckOwnDirectory(directory))
    return {runtime::Error(fmt::format("unsafe locking directory: {}", *unsafe))};
  std::string path = (std::filesystem::path(directory) / name).string();
  auto [fd, err] = log::OpenOwnFile(path, O_RDONLY | O_CREAT, 0400);
  if (fd < 0) return {runtime::Error(*err)};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    return {runtime::Error(std::strerror(e)), e == EWOULDBLOCK};
  }
  return {};  // fd stays open: the lock lives as long as the process
}

}  // namespace qz::sys
