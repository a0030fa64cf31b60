#include "log/log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>

#include "base/thread_safety.h"
#include "log/fatal_line.h"

namespace qz::log {

namespace detail {
std::atomic<int> level{INFO};
}

namespace {

std::atomic<bool> withSource{false};

// The line writer: one lock serialises every line, so each reaches its output whole and the
// log file rotates between lines only.
base::Mutex outputMu;
std::unique_ptr<logFileWriter> fileOutput GUARDED_BY(outputMu);  // set: lines go to the log file
bool syslogOutput GUARDED_BY(outputMu) = false;                  // set: lines go to the syslog daemon
std::string syslogIdent GUARDED_BY(outputMu);                    // openlog keeps a pointer to it
// The standard error the process started with, kept before the log file takes the descriptor
// over: fatal lines are repeated there so that a person who started the agent sees why it ended.
int startStderr GUARDED_BY(outputMu) = -1;

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    data.remove_prefix(size_t(n));
  }
}

void appendSource(fmt::memory_buffer& out, const SourceLocation& where) {
  std::string_view file = where.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  fmt::format_to(std::back_inserter(out), "{}:{}: ", file, where.line());
}

// Closes whatever the output is now.
void dropOutput() REQUIRES(outputMu) {
  fileOutput.reset();
  if (syslogOutput) closelog();
  syslogOutput = false;
}

// syslog(3) reports nothing when no daemon listens, so ask the socket it sends to first.
bool syslogListening() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", _PATH_LOG);
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
  }
  return false;
}

// Keeps the process's standard error as it was before the log takes it over.
void keepStartStderr() REQUIRES(outputMu) {
  if (startStderr < 0 && !fileOutput) startStderr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
}

// When the process was started from a terminal, says there where the log goes from now on.
void tellTerminal(std::string_view where) REQUIRES(outputMu) {
  if (startStderr >= 0 && ::isatty(startStderr)) writeAll(startStderr, fmt::format("logging to {}\n", where));
}

}  // namespace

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

Error UseLogfile(const std::string& path, Options opts) {
  base::MutexLock lock(outputMu);
  keepStartStderr();
  auto writer = logFileWriter::New(path, opts);
  if (!writer) return writer.error();
  tellTerminal(path);
  dropOutput();
  fileOutput = std::move(*writer);
  return {};
}

Error UseSyslog(const std::string& tag) {
  if (!syslogListening()) return Error("Unix syslog delivery error");
  base::MutexLock lock(outputMu);
  keepStartStderr();
  tellTerminal("syslog as " + tag);
  dropOutput();
  syslogIdent = tag;
  // The C library sends user-space messages with the user facility (it will not let a process
  // speak as the kernel, facility 0); the severity is informational for every line.
  openlog(syslogIdent.c_str(), LOG_PID | LOG_NDELAY, LOG_USER);
  syslogOutput = true;
  return {};
}

void UseStderr() {
  base::MutexLock lock(outputMu);
  dropOutput();
}

std::string LogFilePath(std::string_view dir, std::string_view agentName, std::uint64_t hostId) {
  std::filesystem::path file = fmt::format("{}_{}.log", agentName, hostId);
  if (dir.empty()) return file.string();
  return (std::filesystem::path(dir) / file).lexically_normal().string();
}

std::string SyslogTag(std::string_view agentName, std::uint64_t hostId) {
  return fmt::format("{}_{}", agentName, hostId);
}

void Output(LogLevel level, std::string_view message, const SourceLocation& where) {
  fmt::memory_buffer text;
  if (GetLevel() >= INFO)
    fmt::format_to(std::back_inserter(text), "[{}] pid[{}] {}", LevelName(level), ::getpid(), message);
  else fmt::format_to(std::back_inserter(text), "[{}] {}", LevelName(level), message);
  if (level == FATAL) WriteFatalLine(std::string_view(text.data(), text.size()), where);
  else WriteLine(std::string_view(text.data(), text.size()), where);
}

void WriteFatalLine(std::string_view text, const SourceLocation& where) {
  WriteLine(text, where);
  base::MutexLock lock(outputMu);
  if (startStderr < 0 || (!fileOutput && !syslogOutput)) return;  // the line went there already
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::string line(stamp, std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm));
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  writeAll(startStderr, line);
}

void WriteLine(std::string_view text, const SourceLocation& where) {
  fmt::memory_buffer line;
  base::MutexLock lock(outputMu);
  if (!syslogOutput) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    line.append(stamp, stamp + std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm));
  }
  if (withSource.load(std::memory_order_relaxed)) appendSource(line, where);
  line.append(text);
  if (syslogOutput) {
    line.push_back('\0');
    syslog(LOG_INFO, "%s", line.data());
    return;
  }
  if (text.empty() || text.back() != '\n') line.push_back('\n');
  std::string_view whole(line.data(), line.size());
  if (fileOutput) (void)fileOutput->Write(whole);  // a failed write loses this line; the next one retries
  else writeAll(STDERR_FILENO, whole);
}

void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace qz::log
