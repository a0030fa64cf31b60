#include "log/log.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace qz::log {

namespace detail {
std::atomic<int> level{INFO};
}

namespace {
std::atomic<bool> withSource{false};
}

std::string LevelName(LogLevel level) {
  static const char* names[] = {"DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE"};
  if (level >= 0 && level <= 7) return names[level];
  return std::to_string(level);
}

void SetLevel(LogLevel level) {
  if (level < DISABLED) level = DISABLED;
  if (level > SOURCE) level = SOURCE;
  withSource.store(level == SOURCE);
  detail::level.store(level == SOURCE ? DEBUG : level);
}

void Output(LogLevel level, std::string_view message, const SourceLocation& where) {
  std::string line;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  line += stamp;
  if (withSource.load(std::memory_order_relaxed)) {
    std::string_view file = where.file;
    if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    line += fmt::format("{}:{}: ", file, where.line);
  }
  if (GetLevel() >= INFO)
    line += fmt::format("[{}] pid[{}] {}", LevelName(level), getpid(), message);
  else
    line += fmt::format("[{}] {}", LevelName(level), message);
  line += '\n';
  // One write per line keeps concurrent lines whole.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace qz::log
