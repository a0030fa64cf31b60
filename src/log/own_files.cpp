#include "log/own_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "log/log_file_writer.h"  // PathError

namespace qz::log {

namespace {

bool trustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// The first reason `st` (of directory `path`) is not safe, or none. `last` is the directory the
// files go in; the ones above it only lead there.
Error unsafeDirectory(const std::string& path, const struct stat& st, bool last) {
  if (!S_ISDIR(st.st_mode)) return Error(fmt::format("{} is not a directory", path));
  if (!trustedOwner(st.st_uid))
    return Error(
        fmt::format("{} belongs to user {}, not to root or to this process's user {}", path, st.st_uid, ::geteuid()));
  bool othersWrite = st.st_mode & S_IWOTH;
  bool groupWrite = (st.st_mode & S_IWGRP) && st.st_gid != 0 && st.st_gid != ::getegid();
  if (last && (othersWrite || groupWrite))
    return Error(fmt::format("{} is writable by {} (mode {:04o})", path, othersWrite ? "every user" : "its group",
                             st.st_mode & 07777));
  if (!last && othersWrite && !(st.st_mode & S_ISVTX))
    return Error(
        fmt::format("{} is writable by every user without the sticky bit (mode {:04o})", path, st.st_mode & 07777));
  return {};
}

}  // namespace

Result<int> OpenOwnFile(const std::string& path, int flags, mode_t mode) {
  // O_NONBLOCK keeps a FIFO at the path from holding the open until a writer comes; it changes
  // nothing for the regular files that are accepted, and is cleared again for them.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
  if (fd < 0) {
    if (errno == ELOOP) return Error(fmt::format("open {}: is a symbolic link, refused", path));
    // A FIFO without a reader (opened for writing) or a device without its driver.
    if (errno == ENXIO) return Error(fmt::format("open {}: not a regular file, refused", path));
    return Error(PathError("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Error(PathError("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(fmt::format("open {}: not a regular file, refused", path));
  }
  if (int fl = ::fcntl(fd, F_GETFL); fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

Error CheckOwnDirectory(const std::string& dir) {
  char resolved[PATH_MAX];
  if (!::realpath(dir.empty() ? "." : dir.c_str(), resolved)) return Error(PathError("directory", dir, errno));
  std::filesystem::path real(resolved);
  bool last = true;
  for (std::filesystem::path p = real;; p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return Error(PathError("stat", p.string(), errno));
    if (auto why = unsafeDirectory(p.string(), st, last)) return why;
    last = false;
    if (p == p.root_path() || !p.has_relative_path()) break;
  }
  return {};
}

Error MakeOwnDirectory(const std::string& dir, mode_t mode) {
  std::filesystem::path partial;
  for (const auto& part : std::filesystem::path(dir)) {
    partial /= part;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST)
      return Error(PathError("mkdir", partial.string(), errno));
  }
  return CheckOwnDirectory(dir);
}

}  // namespace qz::log
