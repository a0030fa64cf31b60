#include "prometheus.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "net_util.h"
#include "telemetry/aggregator_encoding.h"

namespace qz::listen {

namespace {

constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";
constexpr size_t kMaxRequest = 8192;
constexpr auto kClientTime = std::chrono::seconds(5);

std::string number(double v) {
  char buf[telemetry::aggregator::kMaxPlainValueSize];
  return std::string(buf, telemetry::aggregator::FormatPlainValue(v, buf));
}

// A metric name as HELP text: printable ASCII, backslashes escaped, any other byte as "?".
std::string helpText(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if (c == '\\') out += "\\\\";
    else if (c >= 0x20 && c < 0x7f) out.push_back(char(c));
    else out.push_back('?');
  }
  return out;
}

struct Family {
  bool counter = false;
  std::string help;
  std::vector<std::pair<uint64_t, double>> series;  // host, value
  std::set<uint64_t> hosts;
};

void writeFamily(std::string& out, const std::string& name, const Family& f) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, f.help, name, f.counter ? "counter" : "gauge");
  for (const auto& [host, value] : f.series) out += fmt::format("{}{{host=\"{}\"}} {}\n", name, host, number(value));
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

}  // namespace

std::string ExpositionName(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 1);
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) out.push_back('_');
  for (unsigned char c : name) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out.push_back(keep ? char(c) : '_');
  }
  return out;
}

std::string RenderExposition(const MetricTable& table, const ExpositionCounts& counts) {
  constexpr std::string_view kObservations = "qz_listen_observations_total", kMalformed = "qz_listen_malformed_total";
  std::string out = fmt::format(
      "# HELP {0} Observations qz-listen received\n# TYPE {0} counter\n{0} {1}\n"
      "# HELP {2} Frames and lines qz-listen could not read\n# TYPE {2} counter\n{2} {3}\n",
      kObservations, counts.observations, kMalformed, counts.malformed);
  std::map<std::string, Family> families;
  for (const auto& [key, m] : table.Metrics()) {
    const auto& [host, name] = key;
    const bool counter = m.type == 'c' || m.type == 'd';
    std::string exposed = ExpositionName(name) + (counter ? "_total" : "");
    if (exposed == kObservations || exposed == kMalformed) continue;
    auto [it, fresh] = families.try_emplace(std::move(exposed));
    Family& f = it->second;
    if (fresh) {
      f.counter = counter;
      f.help = fmt::format("{} (type {}{})", helpText(name), helpText({&m.type, 1}),
                           m.type == 'c'   ? ", every count received since qz-listen started"
                           : m.type == 'd' ? ", the agent's total"
                                           : "");
    } else if (f.counter != counter) {
      continue;  // another name that comes out the same, of the other kind
    }
    if (!f.hosts.insert(host).second) continue;
    f.series.emplace_back(host, m.type == 'c' ? m.total : m.last);
  }
  for (const auto& [name, f] : families) writeFamily(out, name, f);
  return out;
}

MetricsServer::MetricsServer(const std::string& address, std::function<std::string()> render)
    : render_(std::move(render)) {
  auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "qz-listen: --metrics-address %s: %s\n", address.c_str(), why.c_str());
    std::exit(2);
  };
  std::string host, port;
  if (!SplitHostPort(address, host, port)) fail("not host:port");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0 || !found)
    fail(::gai_strerror(rc));
  listenFd_ = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  if (listenFd_ >= 0) ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (listenFd_ < 0 || ::bind(listenFd_, found->ai_addr, found->ai_addrlen) < 0 || ::listen(listenFd_, 16) < 0) {
    std::string err = std::strerror(errno);
    ::freeaddrinfo(found);
    fail(err);
  }
  ::freeaddrinfo(found);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &len);
  url_ = "http://" + PrintableAddr(bound) + "/metrics";
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) fail(std::strerror(errno));
  thread_ = std::thread([this] { serve(); });
}

MetricsServer::~MetricsServer() {
  char stop = 1;
  (void)!::write(stopPipe_[1], &stop, 1);
  if (thread_.joinable()) thread_.join();
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
  ::close(listenFd_);
}

void MetricsServer::serve() {
  for (;;) {
    pollfd fds[2] = {{stopPipe_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "qz-listen: /metrics: poll: %s\n", std::strerror(errno));
      return;
    }
    if (fds[0].revents) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    answer(fd);
    ::close(fd);
  }
}

void MetricsServer::answer(int fd) {
  // The request head, read within the client's time.
  const auto deadline = std::chrono::steady_clock::now() + kClientTime;
  std::string head;
  char buf[2048];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequest) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, size_t(n));
  }
  auto reply = [&](std::string_view status, std::string_view extra, std::string_view body, bool withBody) {
    std::string out =
        fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n", status,
                    status == "200 OK" ? kContentType : "text/plain; charset=utf-8", body.size(), extra);
    if (withBody) out += body;
    writeAll(fd, out);
  };
  // "GET /metrics HTTP/1.1"
  std::string_view line(head);
  line = line.substr(0, line.find("\r\n"));
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (head.find("\r\n\r\n") == std::string::npos || sp1 == std::string_view::npos || sp2 <= sp1 ||
      !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
    reply("400 Bad Request", "", "bad request\n", true);
    return;
  }
  std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  target = target.substr(0, target.find('?'));
  const bool head_only = method == "HEAD";
  if (method != "GET" && !head_only) {
    reply("405 Method Not Allowed", "Allow: GET, HEAD\r\n", "only GET and HEAD\n", true);
  } else if (target != "/metrics") {
    reply("404 Not Found", "", "not found: qz-listen serves /metrics\n", !head_only);
  } else {
    reply("200 OK", "", render_(), !head_only);
  }
}

}  // namespace qz::listen
