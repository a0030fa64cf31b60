// qz-listen: listens where the aggregator would (a Unix stream socket it creates, or a UDP port),
// decodes what the agent sends there (binary frames or plain lines, told apart by what arrives)
// and shows it: a live view refreshed every second, or one JSON line per observation.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "telemetry/aggregator_decoder.h"
#include "telemetry/aggregator_encoding.h"

namespace qz::listen {
namespace {

using telemetry::aggregator::Decoded;
using telemetry::aggregator::DecodeSink;

constexpr const char* kUsage =
    "usage: qz-listen [--json] [--once] ADDRESS...\n"
    "  ADDRESS is written as an aggr-uri entry: an absolute path (a Unix stream socket that\n"
    "  qz-listen creates) or host:port (a UDP port it binds; port 0 picks a free one).\n"
    "  --json  one JSON object per observation and line (keys host, ts, name, value, type)\n"
    "  --once  exit after the first complete second once data has arrived";

constexpr size_t kMaxConnections = 64;

[[noreturn]] void usage(const std::string& message) {
  std::fprintf(stderr, "qz-listen: %s\n%s\n", message.c_str(), kUsage);
  std::exit(2);
}

std::string errnoText() { return std::strerror(errno); }

// A value as the agent's plain lines write it (shortest round-trip decimal, no exponent).
std::string number(double v) {
  char buf[telemetry::aggregator::kMaxPlainValueSize];
  return std::string(buf, telemetry::aggregator::FormatPlainValue(v, buf));
}

struct Options {
  bool json = false;
  bool once = false;
  std::vector<std::string> addresses;
};

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--json" || a == "-json") o.json = true;
    else if (a == "--once" || a == "-once") o.once = true;
    else if (a == "-h" || a == "--help" || a == "-help") {
      std::printf("%s\n", kUsage);
      std::exit(0);
    } else if (a.starts_with("-")) usage("unknown option " + a);
    else o.addresses.push_back(a);
  }
  if (o.addresses.empty()) usage("no ADDRESS given");
  return o;
}

struct Source {
  enum Kind { udp, unixListener, unixConnection } kind;
  int fd;
  std::string label;
  telemetry::aggregator::StreamDecoder stream;  // connections only
  uint64_t bytes = 0;                           // read from a connection so far
};

// The last two values seen of one metric, for the live view.
struct Metric {
  char type = 0;
  double last = 0, prev = 0;
  uint32_t lastTs = 0, prevTs = 0;
  bool hasPrev = false;
};

class Output : public DecodeSink {
 public:
  Output(bool json, std::string label) : json_(json), label_(std::move(label)) {}
  void SetLabel(const std::string& label) { label_ = label; }

  void Observation(const Decoded& d) override {
    ++observations_;
    if (json_) {
      writeJson(d);
      return;
    }
    auto& m = metrics_[{d.Host, std::string(d.Name)}];
    if (m.lastTs != 0 && d.Timestamp != m.lastTs) {
      m.prev = m.last;
      m.prevTs = m.lastTs;
      m.hasPrev = true;
    }
    m.type = d.Type;
    m.last = d.Value;
    m.lastTs = d.Timestamp;
  }
  void Malformed(uint64_t offset, std::string_view what) override {
    ++malformed_;
    std::fprintf(stderr, "qz-listen: %s: malformed input at offset %llu skipped: %.*s\n", label_.c_str(),
                 static_cast<unsigned long long>(offset), static_cast<int>(what.size()), what.data());
    std::fflush(stderr);
  }

  bool SeenAny() const { return observations_ > 0 || malformed_ > 0; }

  // The live view: one line per metric, sorted by host and name.
  void Refresh(bool tty) {
    if (json_) return;
    std::time_t now = std::time(nullptr);
    char when[16];
    std::strftime(when, sizeof when, "%H:%M:%S", std::localtime(&now));
    std::string out = tty ? "\x1b[H\x1b[2J" : "";
    out += fmt::format("qz-listen {}  observations {}  malformed {}  metrics {}\n", when, observations_,
                       malformed_, metrics_.size());
    out += fmt::format("{:<20} {:<60} {:<4} {:>20} {:>16}\n", "HOST", "NAME", "TYPE", "VALUE", "CHANGE/s");
    for (const auto& [key, m] : metrics_) {
      std::string rate;
      if (m.type == 'd' && m.hasPrev && m.lastTs > m.prevTs) rate = number((m.last - m.prev) / (m.lastTs - m.prevTs));
      out += fmt::format("{:<20} {:<60} {:<4} {:>20} {:>16}\n", key.first, printable(key.second),
                         printable(std::string_view(&m.type, 1)), number(m.last), rate);
    }
    if (!tty) out += "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }

 private:
  // A name shown on a terminal: control bytes and non-ASCII bytes as \xNN.
  static std::string printable(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
      if (c >= 0x20 && c < 0x7f) out.push_back(static_cast<char>(c));
      else out += fmt::format("\\x{:02x}", c);
    }
    return out;
  }

  void writeJson(const Decoded& d) {
    nlohmann::ordered_json j;
    j["host"] = d.Host;
    j["ts"] = d.Timestamp;
    j["name"] = std::string(d.Name);
    if (std::isfinite(d.Value)) j["value"] = d.Value;
    else j["value"] = number(d.Value);  // JSON has no NaN or infinities: "NaN", "+Inf", "-Inf"
    j["type"] = std::string(1, d.Type);
    std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
  }

  bool json_;
  std::string label_;
  uint64_t observations_ = 0, malformed_ = 0;
  std::map<std::pair<uint64_t, std::string>, Metric> metrics_;
};

// Splits "host:port" ("[v6]:port") at its last colon.
bool splitHostPort(const std::string& address, std::string& host, std::string& port) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !port.empty();
}

std::string printableAddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a.sin6_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
  ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(a.sin_port));
}

int openUdp(const std::string& address, std::string& label) {
  std::string host, port;
  if (!splitHostPort(address, host, port)) usage(address + ": not an absolute path nor host:port");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0 || !found) usage(address + ": " + gai_strerror(rc));
  int fd = ::socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int big = 4 << 20;
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (fd < 0 || ::bind(fd, found->ai_addr, found->ai_addrlen) < 0) {
    std::string err = errnoText();
    ::freeaddrinfo(found);
    usage("udp " + address + ": " + err);
  }
  ::freeaddrinfo(found);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  label = "udp " + printableAddr(bound);
  return fd;
}

// Creates the Unix stream socket at `path`. A stale socket left by a dead listener is replaced;
// a live one, or a file that is not a socket, is left alone and refused.
int openUnix(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) usage(path + ": socket path too long");
  std::memcpy(sa.sun_path, path.data(), path.size());
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) usage(path + ": exists and is not a socket");
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (probe >= 0) ::close(probe);
    if (live) usage(path + ": another program listens there");
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || ::listen(fd, 64) < 0)
    usage("unix " + path + ": " + errnoText());
  return fd;
}

uint32_t nowSecond() { return static_cast<uint32_t>(std::time(nullptr)); }

int run(const Options& o) {
  // SIGINT and SIGTERM arrive through a descriptor, so the loop ends cleanly and removes its sockets.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  int sigfd = ::signalfd(-1, &mask, SFD_CLOEXEC);

  std::vector<std::unique_ptr<Source>> sources;
  std::vector<std::string> created;
  for (const std::string& a : o.addresses) {
    auto s = std::make_unique<Source>();
    if (a.starts_with('/')) {
      s->kind = Source::unixListener;
      s->fd = openUnix(a);
      s->label = "unix " + a;
      created.push_back(a);
    } else {
      s->kind = Source::udp;
      s->fd = openUdp(a, s->label);
    }
    std::fprintf(stderr, "qz-listen: listening on %s\n", s->label.c_str());
    sources.push_back(std::move(s));
  }
  std::fflush(stderr);

  const bool tty = ::isatty(STDOUT_FILENO);
  Output out(o.json, "");
  std::vector<uint8_t> buf(65536);
  uint32_t lastRefresh = nowSecond();
  uint32_t stopAt = 0;  // with --once: the end of the first complete second after data came
  size_t connections = 0;
  bool stop = false;
  while (!stop) {
    std::vector<pollfd> fds;
    fds.push_back({sigfd, POLLIN, 0});
    for (auto& s : sources) fds.push_back({s->fd, POLLIN, 0});
    auto now = std::chrono::system_clock::now().time_since_epoch();
    int toNextSecond = static_cast<int>(1000 - std::chrono::duration_cast<std::chrono::milliseconds>(now).count() % 1000);
    int rc = ::poll(fds.data(), fds.size(), toNextSecond);
    if (rc < 0 && errno != EINTR) {
      std::fprintf(stderr, "qz-listen: poll: %s\n", errnoText().c_str());
      return 1;
    }
    if (rc > 0 && fds[0].revents) break;
    std::vector<std::unique_ptr<Source>> accepted;
    for (size_t i = 1; rc > 0 && i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      Source& s = *sources[i - 1];
      out.SetLabel(s.label);
      if (s.kind == Source::udp) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(s.fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        out.SetLabel(s.label + " from " + printableAddr(from));
        telemetry::aggregator::DecodeDatagram({buf.data(), static_cast<size_t>(n)}, nowSecond(), out);
      } else if (s.kind == Source::unixListener) {
        int c = ::accept4(s.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        if (connections >= kMaxConnections) {
          std::fprintf(stderr, "qz-listen: %s: more than %zu connections, one refused\n", s.label.c_str(),
                       kMaxConnections);
          ::close(c);
          continue;
        }
        ++connections;
        auto conn = std::make_unique<Source>();
        conn->kind = Source::unixConnection;
        conn->fd = c;
        conn->label = fmt::format("{} connection {}", s.label, c);
        accepted.push_back(std::move(conn));
      } else {
        ssize_t n = ::read(s.fd, buf.data(), buf.size());
        if (n > 0) {
          s.bytes += static_cast<uint64_t>(n);
          s.stream.Feed({buf.data(), static_cast<size_t>(n)}, nowSecond(), out);
        }
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN) || s.stream.Lost()) {
          s.stream.Finish(out);
          if (o.json) std::fflush(stdout);
          // Tells whoever waits for a sender's last sample that everything it sent is out.
          std::fprintf(stderr, "qz-listen: %s: connection ended after %llu bytes\n", s.label.c_str(),
                       static_cast<unsigned long long>(s.bytes));
          std::fflush(stderr);
          ::close(s.fd);
          s.fd = -1;
          --connections;
        }
      }
    }
    std::erase_if(sources, [](const auto& s) { return s->fd < 0; });
    for (auto& a : accepted) sources.push_back(std::move(a));
    if (o.json) std::fflush(stdout);

    uint32_t second = nowSecond();
    if (o.once && stopAt == 0 && out.SeenAny()) stopAt = second + 2;
    if (second != lastRefresh) {
      lastRefresh = second;
      if (o.once && stopAt != 0 && second >= stopAt) stop = true;
      if (!o.once || stop) out.Refresh(tty);
    }
  }
  std::fflush(stdout);
  for (auto& s : sources) ::close(s->fd);
  for (const auto& path : created) ::unlink(path.c_str());
  return 0;
}

}  // namespace
}  // namespace qz::listen

int main(int argc, char** argv) { return qz::listen::run(qz::listen::parseArgs(argc, argv)); }
