#include "sys/process_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "log/own_files.h"

namespace qz::sys {

namespace {

// Like `mkdir -p` with mode 0755 (before umask) for every directory it creates.
std::error_code makeDirectories(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return std::error_code(errno, std::generic_category());
  }
  if (!std::filesystem::is_directory(dir, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  return {};
}

}  // namespace

runtime::Error MakeLockDirectory(const std::string& directory) {
  if (auto ec = makeDirectories(directory))
    return runtime::Error(fmt::format("error creating locking directory ({}): {}", directory, ec.message()));
  return {};
}

runtime::Result<Lock> LockProcess(const std::string& directory, const std::string& name) {
  // Whoever can change the directory could hold the lock, or plant a link that makes this
  // (root) process create a file where they choose.
  if (auto unsafe = log::CheckOwnDirectory(directory))
    return runtime::Error(fmt::format("unsafe locking directory: {}", unsafe.text()));
  std::string path = (std::filesystem::path(directory) / name).string();
  auto fd = log::OpenOwnFile(path, O_RDONLY | O_CREAT, 0400);
  if (!fd) return fd.error();
  if (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(*fd);
    if (e == EWOULDBLOCK) return Lock::HeldElsewhere;
    return runtime::Error(std::strerror(e));
  }
  return Lock::Taken;  // the descriptor stays open: the lock lives as long as the process
}

}  // namespace qz::sys
