#pragma once
// The log file: appends whole lines to a file, rotates it by size into time-stamped backups
// (path.YYYYMMDD.HHMM, then .1, .2 ... within the same UTC minute), prunes old backups, reopens
// the path when someone moved the file away, and can point the process's standard output and
// error at the file so that crash reports land in the log.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/result.h"

namespace qz::log {

struct Options {
  std::int64_t MaxSize = 0;  // bytes; 0 or less: never rotate
  int MaxBackups = 0;        // 0 or less: keep every backup
  bool CaptureStderr = false;
  bool CaptureStdout = false;
};

// The log's error texts read as "open PATH: permission denied": the operation, the path and the
// system's description of errno starting in lower case.
std::string PathError(std::string_view op, std::string_view path, int err);

// A backup of the log: its UTC minute "YYYYMMDD.HHMM" and its index within that minute
// (0 for the first, which has no suffix).
struct backupInfo {
  std::string ts;
  int index = 0;
};

// Not thread-safe: the process log calls it under its line lock, one line at a time.
class logFileWriter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Opens (creating with mode 0640) the file at `path` at once; `now` names backups (the
  // system clock when empty).
  static Result<std::unique_ptr<logFileWriter>> New(std::string path, Options opts, Clock now = {});
  ~logFileWriter();
  logFileWriter(const logFileWriter&) = delete;
  logFileWriter& operator=(const logFileWriter&) = delete;

  // Appends `bytes` in one write after rotating or reopening the file as needed; when the file
  // cannot be (re)opened the error is returned and nothing is written.
  Error Write(std::string_view bytes);
  // Closes the file; "invalid argument" when none is open. A later Write reopens the path.
  Error Close();

  // The backups of the log at `path`, newest first.
  static std::vector<backupInfo> ListBackups(const std::string& path);

 private:
  logFileWriter(std::string path, Options opts, Clock now);
  Error check(std::size_t n);
  Error open();
  void closeFile();
  void rotate();

  std::string fileName_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  Options opts_;
  std::optional<backupInfo> lastBackup_;
  Clock now_;
};

}  // namespace qz::log
