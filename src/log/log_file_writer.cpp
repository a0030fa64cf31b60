#include "log/log_file_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "log/own_files.h"

namespace qz::log {

std::string PathError(std::string_view op, std::string_view path, int err) {
  const char* desc = strerrordesc_np(err);
  std::string text = desc ? desc : fmt::format("errno {}", err);
  bool acronym = text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1]));
  if (!text.empty() && !acronym) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
  return fmt::format("{} {}: {}", op, path, text);
}

namespace {

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The part of a backup's name after "path." must read ^\d{8}\.\d{4}(?:\.\d+)?$; anything else
// (say a third part that is not a number) is not ours and is left alone.
std::optional<backupInfo> parseBackupSuffix(std::string_view s) {
  if (s.size() < 13 || s[8] != '.' || !allDigits(s.substr(0, 8)) || !allDigits(s.substr(9, 4))) return {};
  backupInfo b{std::string(s.substr(0, 13)), 0};
  if (s.size() == 13) return b;
  std::string_view index = s.substr(13);
  if (index[0] != '.' || !allDigits(index.substr(1))) return {};
  long long v = 0;
  for (char c : index.substr(1)) {
    v = v * 10 + (c - '0');
    if (v > 0x7fffffff) return {};  // not an index this writer could have made
  }
  b.index = int(v);
  return b;
}

std::string backupName(const std::string& path, const backupInfo& b) {
  return b.index == 0 ? fmt::format("{}.{}", path, b.ts) : fmt::format("{}.{}.{}", path, b.ts, b.index);
}

std::string utcMinute(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d.%H%M", &tm);
  return buf;
}

}  // namespace

logFileWriter::logFileWriter(std::string path, Options opts, Clock now)
    : fileName_(std::move(path)), opts_(opts), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

logFileWriter::~logFileWriter() { closeFile(); }

Result<std::unique_ptr<logFileWriter>> logFileWriter::New(std::string path, Options opts, Clock now) {
  std::unique_ptr<logFileWriter> w(new logFileWriter(std::move(path), opts, std::move(now)));
  if (auto err = w->check(0)) return err;
  return w;
}

Error logFileWriter::Write(std::string_view bytes) {
  if (auto err = check(bytes.size())) return err;
  // O_APPEND makes the one write land whole at the end, even beside the captured descriptors.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(PathError("write", fileName_, errno));
    }
    bytes.remove_prefix(size_t(n));
  }
  return {};
}

Error logFileWriter::Close() {
  if (fd_ < 0) return Error("invalid argument");
  int rc = ::close(fd_);
  int err = errno;
  fd_ = -1;
  if (rc != 0 && err != EINTR) return Error(PathError("close", fileName_, err));
  return {};
}

void logFileWriter::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Error logFileWriter::check(std::size_t n) {
  if (fd_ >= 0) {
    struct stat st {};
    if (::stat(fileName_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) {
      // Moved or deleted behind our back (an outside rotation): start a new file at the path.
      closeFile();
    } else if (opts_.MaxSize > 0 && st.st_size > 0 && std::int64_t(st.st_size) + std::int64_t(n) > opts_.MaxSize) {
      // An empty file is never rotated: a line longer than MaxSize would otherwise turn every
      // write into an empty backup and prune real ones.
      closeFile();
      rotate();
    }
  }
  if (fd_ < 0) return open();
  return {};
}

Error logFileWriter::open() {
  // Never through a link or into a FIFO or device that someone put at the path.
  auto opened = OpenOwnFile(fileName_, O_WRONLY | O_APPEND | O_CREAT, 0640);
  if (!opened) return opened.error();
  int fd = *opened;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Error(PathError("stat", fileName_, err));
  }
  fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  // Done at every (re)open so that the captured descriptors follow the current file.
  if (opts_.CaptureStderr) ::dup2(fd_, STDERR_FILENO);
  if (opts_.CaptureStdout) {
    std::fflush(stdout);  // what was buffered belongs to the old target
    ::dup2(fd_, STDOUT_FILENO);
  }
  return {};
}

void logFileWriter::rotate() {
  std::optional<std::vector<backupInfo>> backups;
  if (opts_.MaxBackups > 0) {
    backups = ListBackups(fileName_);
    // Keep the newest MaxBackups - 1, so that MaxBackups remain with the one made below.
    for (size_t i = size_t(opts_.MaxBackups) - 1; i < backups->size(); ++i)
      ::unlink(backupName(fileName_, (*backups)[i]).c_str());
  }
  const std::string ts = utcMinute(now_());
  if (!lastBackup_) {
    if (!backups) backups = ListBackups(fileName_);
    if (!backups->empty()) lastBackup_ = backups->front();
  }
  if (lastBackup_ && lastBackup_->ts == ts) lastBackup_->index++;
  else lastBackup_ = backupInfo{ts, 0};
  // Never rename over an existing backup (possible when the clock was set back): that would
  // destroy the log it holds. Take the next free index of the minute instead.
  struct stat st {};
  while (::lstat(backupName(fileName_, *lastBackup_).c_str(), &st) == 0) lastBackup_->index++;
  // A failure here is ignored: the next write reopens (and appends to) the path.
  ::rename(fileName_.c_str(), backupName(fileName_, *lastBackup_).c_str());
}

std::vector<backupInfo> logFileWriter::ListBackups(const std::string& path) {
  // The directory is read and names compared as text: a path may hold characters that a
  // pattern matcher would take for wildcards.
  std::string dir = ".", base = path;
  if (auto slash = path.rfind('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
  std::vector<backupInfo> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  const std::string prefix = base + ".";
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    if (auto b = parseBackupSuffix(name.substr(prefix.size()))) out.push_back(std::move(*b));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(),
            [](const backupInfo& a, const backupInfo& b) { return a.ts != b.ts ? a.ts > b.ts : a.index > b.index; });
  return out;
}

}  // namespace qz::log
