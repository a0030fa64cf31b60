// qz-listen: listens where the aggregator would (a Unix stream socket it creates, or a UDP port),
// decodes what the agent sends there (binary frames or plain lines, told apart by what arrives)
// and shows it: a live view refreshed on every second, one JSON line per observation, and on
// request /metrics for Prometheus.
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "build_version.h"
#include "live_view.h"
#include "metric_table.h"
#include "net_util.h"
#include "prometheus.h"
#include "telemetry/aggregator_decoder.h"
#include "telemetry/aggregator_encoding.h"

namespace qz::listen {
namespace {

using telemetry::aggregator::Decoded;
using telemetry::aggregator::DecodeSink;

constexpr const char* kUsage =
    "usage: qz-listen [--json] [--once] [--prefix P]... [--forget SECONDS] [--metrics-address HOST:PORT]\n"
    "                 ADDRESS...\n"
    "       qz-listen --version\n"
    "  ADDRESS is written as an aggr-uri entry: an absolute path (a Unix stream socket that\n"
    "  qz-listen creates) or host:port (a UDP port it binds; port 0 picks a free one).\n"
    "  The live view, refreshed on every second, fits the terminal: the metrics that changed in the\n"
    "  most seconds of the last minute come first, a last line counts those that do not fit. It shows\n"
    "  per-second counts (type c) summed over the last complete second, and for totals (type d) the\n"
    "  change per second. Rows without a value for 5 s are dim; after --forget seconds they are gone.\n"
    "  --json      one JSON object per observation and line (keys host, ts, name, value, type)\n"
    "  --once      exit after the first complete second once data has arrived\n"
    "  --prefix P  only metrics whose name begins with P (repeatable, or P1,P2,...)\n"
    "  --forget S  forget metrics that did not arrive for S seconds (default 60), in the view and\n"
    "              in /metrics\n"
    "  --metrics-address HOST:PORT\n"
    "              serve what arrives at http://HOST:PORT/metrics in Prometheus's text format\n"
    "              (totals d and counts c as counters named ..._total, the counts summed since\n"
    "              qz-listen started; g and t as gauges of their last value; the host id as the\n"
    "              label host). With it, the live view is shown only on a terminal.\n"
    "  --version   print the version and the build stamp";

constexpr size_t kMaxConnections = 64;
// Metrics held at once: beyond this, new ones are dropped and counted.
constexpr size_t kMaxMetrics = 100000;

// The Unix sockets qz-listen created, removed again however it ends.
std::vector<std::string> created;

[[noreturn]] void usage(const std::string& message) {
  for (const auto& path : created) ::unlink(path.c_str());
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
  std::vector<std::string> prefixes;
  int64_t forget = 60;
  std::string metricsAddress;
  std::vector<std::string> addresses;
};

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--") && a.size() > 2) a = a.substr(1);  // -json and --json alike
    // An option's value: "-opt value" or "-opt=value".
    auto value = [&](const std::string& name) -> std::optional<std::string> {
      if (a == name) {
        if (i + 1 >= argc) usage("-" + name + " needs a value");
        return std::string(argv[++i]);
      }
      if (a.starts_with(name + "=")) return a.substr(name.size() + 1);
      return std::nullopt;
    };
    if (a == "-json") {
      o.json = true;
    } else if (a == "-once") {
      o.once = true;
    } else if (a == "-h" || a == "-help") {
      std::printf("%s\n", kUsage);
      std::exit(0);
    } else if (a == "-version") {
      std::printf("qz-listen version %s\n%s\n", QZ_VERSION, QZ_BUILD_VERSION);
      std::exit(0);
    } else if (auto v = value("-prefix")) {
      for (size_t at = 0; at <= v->size();) {
        size_t comma = std::min(v->find(',', at), v->size());
        if (comma > at) o.prefixes.push_back(v->substr(at, comma - at));
        at = comma + 1;
      }
    } else if (auto v = value("-forget")) {
      char* end = nullptr;
      errno = 0;
      long long s = std::strtoll(v->c_str(), &end, 10);
      if (v->empty() || *end || errno || s < 1 || s > 86400) usage("--forget wants seconds from 1 to 86400, not " + *v);
      o.forget = s;
    } else if (auto v = value("-metrics-address")) {
      o.metricsAddress = *v;
    } else if (a.starts_with("-")) {
      usage("unknown option " + std::string(argv[i]));
    } else {
      o.addresses.push_back(a);
    }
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

timespec realNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

// Everything decoded goes through here: JSON lines, and the table behind the view and /metrics.
class Receiver : public DecodeSink {
 public:
  Receiver(const Options& o, bool keepTable) : o_(o), keepTable_(keepTable) {}
  void SetLabel(const std::string& label) { label_ = label; }
  void SetNow(int64_t now) { now_ = now; }

  void Observation(const Decoded& d) override {
    if (!MatchesPrefix(d.Name, o_.prefixes)) return;
    std::lock_guard lock(mu_);
    ++counts_.observations;
    if (o_.json) writeJson(d);
    if (keepTable_) table_.Add(d, now_);
  }
  void Malformed(uint64_t offset, std::string_view what) override {
    {
      std::lock_guard lock(mu_);
      ++counts_.malformed;
    }
    std::fprintf(stderr, "qz-listen: %s: malformed input at offset %llu skipped: %.*s\n", label_.c_str(),
                 static_cast<unsigned long long>(offset), static_cast<int>(what.size()), what.data());
    std::fflush(stderr);
  }

  bool SeenAny() {
    std::lock_guard lock(mu_);
    return counts_.observations > 0 || counts_.malformed > 0;
  }
  // Once a second: forgets what stopped arriving.
  void Tick(int64_t now) {
    std::lock_guard lock(mu_);
    table_.Forget(now, o_.forget);
  }
  std::string View(int64_t now) {
    std::lock_guard lock(mu_);
    ViewCounts c = counts_;
    c.dropped = table_.Dropped();
    return RenderView(table_, c, now, CurrentScreen());
  }
  std::string Exposition() {
    std::lock_guard lock(mu_);
    return RenderExposition(table_, {counts_.observations, counts_.malformed});
  }

 private:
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

  const Options& o_;
  const bool keepTable_;
  std::string label_;
  int64_t now_ = 0;
  std::mutex mu_;  // the table and the counts: /metrics reads them on its own thread
  ViewCounts counts_;
  MetricTable table_{kMaxMetrics};
};

int openUdp(const std::string& address, std::string& label) {
  std::string host, port;
  if (!SplitHostPort(address, host, port)) usage(address + ": not an absolute path nor host:port");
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
  label = "udp " + PrintableAddr(bound);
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

// Arms `timer` for the next whole second of the real-time clock. Re-armed after every expiry, the
// view is refreshed on the second whatever the loop did in between, and follows clock changes.
void armForNextSecond(int timer) {
  itimerspec at{};
  at.it_value.tv_sec = realNow().tv_sec + 1;
  ::timerfd_settime(timer, TFD_TIMER_ABSTIME, &at, nullptr);
}

int run(const Options& o) {
  // SIGINT and SIGTERM arrive through a descriptor, so the loop ends cleanly and removes its sockets.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  int sigfd = ::signalfd(-1, &mask, SFD_CLOEXEC);
  int timer = ::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  if (sigfd < 0 || timer < 0) {
    std::fprintf(stderr, "qz-listen: %s\n", errnoText().c_str());
    return 1;
  }

  // The /metrics address first: a refused start leaves nothing behind (usage() also removes the
  // Unix sockets made before a refused address).
  // A service that serves /metrics does not fill its log with views; a person at a terminal sees one.
  const bool view = !o.json && (::isatty(STDOUT_FILENO) || o.metricsAddress.empty());
  Receiver out(o, view || !o.metricsAddress.empty());
  std::unique_ptr<MetricsServer> server;
  if (!o.metricsAddress.empty()) {
    server = std::make_unique<MetricsServer>(o.metricsAddress, [&out] { return out.Exposition(); });
    std::fprintf(stderr, "qz-listen: serving %s\n", server->Url().c_str());
  }
  std::vector<std::unique_ptr<Source>> sources;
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

  std::vector<uint8_t> buf(65536);
  int64_t stopAt = 0;  // with --once: the end of the first complete second after data came
  size_t connections = 0;
  bool stop = false;
  armForNextSecond(timer);
  while (!stop) {
    std::vector<pollfd> fds;
    fds.push_back({sigfd, POLLIN, 0});
    fds.push_back({timer, POLLIN, 0});
    for (auto& s : sources) fds.push_back({s->fd, POLLIN, 0});
    int rc = ::poll(fds.data(), fds.size(), -1);
    if (rc < 0 && errno != EINTR) {
      std::fprintf(stderr, "qz-listen: poll: %s\n", errnoText().c_str());
      return 1;
    }
    if (rc > 0 && fds[0].revents) break;
    const int64_t now = realNow().tv_sec;
    out.SetNow(now);
    std::vector<std::unique_ptr<Source>> accepted;
    for (size_t i = 2; rc > 0 && i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      Source& s = *sources[i - 2];
      out.SetLabel(s.label);
      if (s.kind == Source::udp) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(s.fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        out.SetLabel(s.label + " from " + PrintableAddr(from));
        telemetry::aggregator::DecodeDatagram({buf.data(), static_cast<size_t>(n)}, uint32_t(now), out);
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
          s.stream.Feed({buf.data(), static_cast<size_t>(n)}, uint32_t(now), out);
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

    if (o.once && stopAt == 0 && out.SeenAny()) stopAt = now + 2;
    if (rc > 0 && fds[1].revents) {  // a new second
      uint64_t expired = 0;
      (void)!::read(timer, &expired, sizeof expired);
      armForNextSecond(timer);
      out.Tick(now);
      if (o.once && stopAt != 0 && now >= stopAt) stop = true;
      if (view && (!o.once || stop)) {
        std::string text = out.View(now);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
      }
    }
  }
  std::fflush(stdout);
  server.reset();
  for (auto& s : sources) ::close(s->fd);
  for (const auto& path : created) ::unlink(path.c_str());
  return 0;
}

}  // namespace
}  // namespace qz::listen

int main(int argc, char** argv) { return qz::listen::run(qz::listen::parseArgs(argc, argv)); }
