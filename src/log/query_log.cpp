#include "log/query_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "log/own_files.h"

namespace qz::log {

namespace {

constexpr size_t kMinBuffer = 4096;

bool NeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field.front() == ' ' || field.front() == '\t') return true;
  return field.find_first_of(",\"\r\n") != std::string_view::npos;
}

base::Mutex processMu;
std::shared_ptr<QueryLog> processLog GUARDED_BY(processMu);

}  // namespace

Result<std::unique_ptr<QueryLog>> QueryLog::Open(const std::string& path, long bufferSize) {
  // A root process writing where a setting says: only a regular file, never through a link, in a
  // directory that no other user controls.
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (auto err = CheckOwnDirectory(dir.empty() ? "." : dir)) return Error("open " + path + ": " + err.text());
  auto fd = OpenOwnFile(path, O_RDWR | O_CREAT | O_APPEND, 0640);
  if (!fd) return fd.error();
  size_t capacity = bufferSize < 1 ? kMinBuffer : std::max(static_cast<size_t>(bufferSize), kMinBuffer);
  return std::unique_ptr<QueryLog>(new QueryLog(*fd, capacity));
}

QueryLog::~QueryLog() {
  base::MutexLock lock(mu_);
  (void)flushLocked();
  ::close(fd_);
}

Error QueryLog::Write(const std::vector<std::string_view>& fields) {
  std::string record;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) record += ',';
    if (!NeedsQuotes(fields[i])) {
      record += fields[i];
      continue;
    }
    record += '"';
    for (char c : fields[i]) {
      if (c == '"') record += '"';
      record += c;
    }
    record += '"';
  }
  record += '\n';
  base::MutexLock lock(mu_);
  if (buffer_.size() + record.size() > capacity_) {
    if (auto err = flushLocked()) return err;
  }
  buffer_ += record;
  if (buffer_.size() >= capacity_) return flushLocked();
  return {};
}

Error QueryLog::Flush() {
  base::MutexLock lock(mu_);
  return flushLocked();
}

Error QueryLog::flushLocked() {
  size_t done = 0;
  while (done < buffer_.size()) {
    ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      buffer_.erase(0, done);
      return Error(std::string("write query log: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  buffer_.clear();
  return {};
}

void SetQueryLog(std::shared_ptr<QueryLog> queryLog) {
  base::MutexLock lock(processMu);
  processLog = std::move(queryLog);
}

std::shared_ptr<QueryLog> GetQueryLog() {
  base::MutexLock lock(processMu);
  return processLog;
}

}  // namespace qz::log
