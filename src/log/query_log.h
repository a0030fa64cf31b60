#pragma once
// The query log (option query-log): a CSV file to which the sampling task appends one record per
// query digest it queues, buffered in memory and flushed once a second by the driver. One
// process-wide log, installed at start-up; without one, records are not written.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_safety.h"
#include "log/result.h"

namespace qz::log {

class QueryLog {
 public:
  // Opens `path` for appending (created with mode 0640), buffering `bufferSize` bytes (at least
  // 4096; below 1 means 4096).
  static Result<std::unique_ptr<QueryLog>> Open(const std::string& path, long bufferSize);
  ~QueryLog();  // flushes and closes
  QueryLog(const QueryLog&) = delete;
  QueryLog& operator=(const QueryLog&) = delete;

  // Appends one record: fields separated by ",", quoted with doubled quotes when they hold a
  // comma, a quote, a line end or begin with a blank. An error when the file cannot take the
  // bytes that had to be written.
  Error Write(const std::vector<std::string_view>& fields);
  // Writes what is buffered.
  Error Flush();

 private:
  QueryLog(int fd, size_t capacity) : fd_(fd), capacity_(capacity) {}
  Error flushLocked() REQUIRES(mu_);

  base::Mutex mu_;
  int fd_;
  size_t capacity_;
  std::string buffer_ GUARDED_BY(mu_);
};

// The process-wide query log (none until installed).
void SetQueryLog(std::shared_ptr<QueryLog> queryLog);
std::shared_ptr<QueryLog> GetQueryLog();

}  // namespace qz::log
