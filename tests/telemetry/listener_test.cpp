// The built qz-listen program against the real senders: what it prints is what was sent.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "aggregator_test_util.h"
#include "support/subprocess.h"
#include "telemetry/aggregator_encoding.h"
#include "telemetry/aggregator_senders.h"

namespace qz::telemetry::aggregator {
namespace {

using namespace std::chrono_literals;
using qz::testing::Subprocess;
using qz::testing::TempDir;
using qz::testing::WaitUntil;

const std::string kListen = std::string(QZ_BINARY_DIR) + "/tools/listener/qz-listen";
const std::string kReplay = std::string(QZ_BINARY_DIR) + "/tools/replay/qz-replay";

uint32_t Now() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// A free UDP port on 127.0.0.1 (bound and released again).
std::string FreeUdpAddress() {
  testing::UdpReceiver probe;
  return probe.Address();
}

bool Connectable(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

void Send(runtime::Error (*sender)(SampleChan&, FinishedChan*, std::string_view, std::string_view, const log::Logger*,
                                   const SenderOptions&),
          const std::string& uri, std::vector<Sample> samples) {
  SampleChan q(samples.size() + 1);
  for (auto& s : samples) q.send(std::move(s));
  q.close();
  EXPECT_FALSE(sender(q, nullptr, uri, "qz-es-query", nullptr, {}));
}

// A free TCP port on 127.0.0.1 (bound and released again), as "127.0.0.1:port".
std::string FreeTcpAddress() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
}

// Sends `request` to the TCP address and returns everything the server answers until it closes
// the connection ("" when it cannot connect).
std::string HttpExchange(const std::string& address, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(uint16_t(std::stoi(address.substr(address.rfind(':') + 1))));
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, size_t(n));
  }
  ::close(fd);
  return answer;
}

// One refresh of the live view as qz-listen writes it when standard output is not a terminal:
// its lines up to the empty line that ends it (none when the output ended).
std::vector<std::string> ReadView(Subprocess& listen) {
  std::vector<std::string> lines;
  while (auto line = listen.readLine(30s)) {
    if (line->empty()) return lines;
    lines.push_back(*line);
  }
  return {};
}

// The views until one satisfies `done` (that one), or an empty view when the output ended first.
std::vector<std::string> ViewWhere(Subprocess& listen, const std::function<bool(const std::string&)>& done) {
  for (;;) {
    auto view = ReadView(listen);
    if (view.empty()) return view;
    std::string text;
    for (const auto& l : view) text += l + "\n";
    if (done(text)) return view;
  }
}

// The whitespace-separated columns of a view's row.
std::vector<std::string> Columns(const std::string& row) {
  std::istringstream in(row);
  std::vector<std::string> cols;
  for (std::string c; in >> c;) cols.push_back(c);
  return cols;
}

// One observation as qz-listen's JSON line holds it.
struct Line {
  uint64_t host;
  uint32_t ts;
  std::string name;
  double value;
  std::string type;
  auto operator<=>(const Line&) const = default;
};

std::set<Line> Lines(const Sample& in, bool plain = false, uint32_t arrived = 0) {
  Sample s = in;
  AddMetricsSentPoint(s, "qz-es-query");
  std::set<Line> out;
  for (auto& [k, p] : s.Points)
    out.insert({s.Host, plain ? arrived : s.Timestamp, p.Name, p.Value, std::string(1, p.Type)});
  return out;
}

TEST(QzListen, JsonLinesEqualWhatTheSendersSent) {
  TempDir dir;
  const std::string sock = dir / "ipc.gob", udp = FreeUdpAddress();
  Subprocess listen({kListen, "--json", udp, sock});  // the socket last: once it answers, both listen
  ASSERT_TRUE(listen.started());
  ASSERT_TRUE(WaitUntil([&] { return Connectable(sock); }));

  Sample stream{11, 1000, {}};
  stream.Add("host.status.bytes_received", 123456789, 'd');
  stream.Add("host.connections.tput", 0.25, 'g');
  stream.Add("query.latency", 1500, 't');
  stream.Add(std::string(255, 'n'), -1e-7, 'c');
  Sample packet{0, Now() - 1, {}};
  packet.Add("agents.qz_es_query.sniffer.count", 3, 'c');
  packet.Add("big", 1e21, 'g');
  Sample plain{12, 5, {}};
  plain.Add("agents.all.api.bytes", 1500000, 'd');
  plain.Add("query.time", 1234567, 't');
  plain.Add("query.fast", 1.5, 't');

  Send(SendGobsToAggregator, sock, {stream});
  Send(SendGobsToAggregator, udp, {packet});
  uint32_t before = Now();
  Send(SendToAggregator, udp, {plain});

  std::set<Line> want = Lines(stream);
  want.merge(Lines(packet));
  size_t plainCount = plain.Points.size() + 1;
  std::set<Line> got;
  std::vector<Line> plainGot;
  while (got.size() + plainGot.size() < want.size() + plainCount) {
    auto line = listen.readLine();
    ASSERT_TRUE(line.has_value()) << "got " << got.size() + plainGot.size() << " lines";
    auto j = nlohmann::json::parse(*line);
    Line l{j.at("host").get<uint64_t>(), j.at("ts").get<uint32_t>(), j.at("name").get<std::string>(),
           j.at("value").get<double>(), j.at("type").get<std::string>()};
    if (l.host == 12) plainGot.push_back(l);
    else got.insert(l);
  }
  EXPECT_EQ(got, want);
  uint32_t after = Now();
  ASSERT_EQ(plainGot.size(), plainCount);
  for (Line& l : plainGot) {
    EXPECT_GE(l.ts, before);  // a plain line carries no time: the second it arrived
    EXPECT_LE(l.ts, after);
    l.ts = 0;
  }
  EXPECT_EQ(std::set<Line>(plainGot.begin(), plainGot.end()), Lines(plain, true, 0))
      << "t values read back as the agent had them (1.5us is 1500)";

  // Malformed input is reported with its offset and skipped; the listener carries on.
  testing::UdpReceiver from;
  auto client = NewClient("udp", udp);
  ASSERT_TRUE(client.has_value());
  const uint8_t garbage[] = {0x00, 0x05, 'a', 'b', 'c'};
  (*client)->Write(garbage);
  const std::string nan = "not.a.number NaN g\n";
  (*client)->Write({reinterpret_cast<const uint8_t*>(nan.data()), nan.size()});
  auto line = listen.readLine();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(nlohmann::json::parse(*line).at("value"), "NaN");
  EXPECT_EQ(nlohmann::json::parse(*line).at("name"), "not.a.number");

  listen.kill(SIGTERM);
  EXPECT_EQ(listen.exitCode(), 0);
  std::string err = listen.readStderr();
  EXPECT_NE(err.find("malformed input at offset 0 skipped: frame length 5 is shorter than the frame header"),
            std::string::npos)
      << err;
  struct stat st {};
  EXPECT_NE(::stat(sock.c_str(), &st), 0) << "the socket it created is removed";
}

TEST(QzListen, OnceShowsTheLiveViewAndExits) {
  TempDir dir;
  const std::string sock = dir / "ipc.gob";
  Subprocess listen({kListen, "--once", sock});
  ASSERT_TRUE(WaitUntil([&] { return Connectable(sock); }));
  Sample a{4, 1000, {}}, b{4, 1001, {}};
  a.Add("host.status.bytes_received", 10, 'd');
  b.Add("host.status.bytes_received", 25, 'd');
  b.Add("host.connections.tput", 0.5, 'g');
  Send(SendGobsToAggregator, sock, {a, b});
  std::string out;
  while (auto line = listen.readLine(30s)) out += *line + "\n";
  EXPECT_EQ(listen.exitCode(), 0);
  EXPECT_NE(out.find("observations 5  malformed 0  metrics 3"), std::string::npos) << out;
  auto row = [&](const std::string& name) {
    auto at = out.find(name);
    if (at == std::string::npos) return std::vector<std::string>{};
    std::istringstream in(out.substr(out.rfind('\n', at) + 1, out.find('\n', at) - out.rfind('\n', at) - 1));
    std::vector<std::string> cols;
    for (std::string c; in >> c;) cols.push_back(c);
    return cols;
  };
  EXPECT_EQ(row("host.status.bytes_received"),
            (std::vector<std::string>{"4", "host.status.bytes_received", "d", "25", "15"}))
      << out;
  EXPECT_EQ(row("host.connections.tput"), (std::vector<std::string>{"4", "host.connections.tput", "g", "0.5"}));
}

TEST(QzListen, LiveViewFitsTheScreenMostActiveFirstAndCountsTheRest) {
  TempDir dir;
  const std::string sock = dir / "ipc.gob";
  Subprocess listen({kListen, sock});  // not a terminal: views of 24 lines, each ended by an empty line
  ASSERT_TRUE(WaitUntil([&] { return Connectable(sock); }));
  Sample first{7, Now(), {}};
  for (int i = 0; i < 40; ++i) first.Add((i < 10 ? "m.0" : "m.") + std::to_string(i), 1, 'g');
  Send(SendGobsToAggregator, sock, {first});
  ASSERT_FALSE(
      ViewWhere(listen, [](const std::string& v) { return v.find("metrics 41\n") != std::string::npos; }).empty());

  // A second later five of them change: with the sender's own count they lead the view.
  Sample second{7, Now(), {}};
  const std::vector<std::string> changed = {"m.10", "m.20", "m.30", "m.35", "m.39"};
  for (const auto& name : changed) second.Add(name, 2, 'g');
  Send(SendGobsToAggregator, sock, {second});
  auto view = ViewWhere(listen, [](const std::string& v) {
    std::istringstream lines(v);
    for (std::string line; std::getline(lines, line);)
      if (Columns(line) == std::vector<std::string>{"7", "m.39", "g", "2"}) return true;
    return false;
  });
  ASSERT_EQ(view.size(), 24u) << "title, header, 21 rows and the line counting the rest";
  EXPECT_NE(view[0].find("observations 47  malformed 0  metrics 41"), std::string::npos) << view[0];
  EXPECT_EQ(Columns(view[1]), (std::vector<std::string>{"HOST", "NAME", "TYPE", "VALUE", "CHANGE/s"}));
  std::vector<std::string> leaders;
  for (int i = 2; i < 8; ++i) leaders.push_back(Columns(view[i]).at(1));
  std::vector<std::string> want = {"agents.qz_es_query.metrics_sent.count"};
  want.insert(want.end(), changed.begin(), changed.end());
  EXPECT_EQ(leaders, want);
  EXPECT_EQ(Columns(view[3]), (std::vector<std::string>{"7", "m.10", "g", "2"}));
  EXPECT_EQ(Columns(view[8]).at(1), "m.00") << "then the others by name";
  EXPECT_EQ(view[23], "... and 20 more metrics, less active (narrow the view with --prefix)");
}

// qz-listen with its standard output on a terminal of `rows` x `columns`.
class OnTerminal {
 public:
  OnTerminal(const std::vector<std::string>& args, int rows, int columns) {
    winsize ws{};
    ws.ws_row = uint16_t(rows);
    ws.ws_col = uint16_t(columns);
    int slave = -1;
    if (::openpty(&master_, &slave, nullptr, nullptr, &ws) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, slave, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(slave);
  }
  ~OnTerminal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  // The screens drawn so far (each starts by clearing the terminal), carriage returns dropped.
  std::vector<std::string> Screens(std::chrono::milliseconds wait) {
    pollfd p{master_, POLLIN, 0};
    char buf[4096];
    auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end && ::poll(&p, 1, 100) >= 0) {
      if (!(p.revents & POLLIN)) continue;
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i)
        if (buf[i] != '\r') out_.push_back(buf[i]);
    }
    std::vector<std::string> screens;
    const std::string clear = "\x1b[H\x1b[2J";
    for (size_t at = out_.find(clear); at != std::string::npos;) {
      size_t next = out_.find(clear, at + clear.size());
      screens.push_back(out_.substr(at + clear.size(), next == std::string::npos ? next : next - at - clear.size()));
      at = next;
    }
    return screens;
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  std::string out_;
};

TEST(QzListen, LiveViewTakesTheTerminalsSize) {
  TempDir dir;
  const std::string sock = dir / "ipc.gob";
  OnTerminal listen({kListen, sock}, 12, 70);
  ASSERT_TRUE(WaitUntil([&] { return Connectable(sock); }));
  Sample s{1234567, Now(), {}};
  for (int i = 0; i < 30; ++i)
    s.Add("agents.qz_es_query.a.rather.long.metric.name.for.a.narrow.terminal." + std::to_string(i), i, 'd');
  Send(SendGobsToAggregator, sock, {s});
  std::string screen;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto screens = listen.Screens(200ms);
        for (const auto& sc : screens)
          if (sc.find("metrics 31") != std::string::npos) screen = sc;
        return !screen.empty();
      },
      20s));
  std::vector<std::string> lines;
  std::istringstream in(screen);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // 11 lines: the last line of the terminal stays free for the cursor, so nothing scrolls.
  ASSERT_EQ(lines.size(), 11u) << screen;
  EXPECT_NE(screen.back(), '\n');
  for (const auto& line : lines) EXPECT_LE(line.size(), 70u) << line;
  EXPECT_EQ(lines[10], "... and 23 more metrics, less active (narrow the view with --prefix)");
  EXPECT_NE(lines[2].find("~"), std::string::npos) << "a name shortened in the middle: " << lines[2];
}

TEST(QzListen, CountsAreSummedPerSecondAndFilteredByPrefix) {
  TempDir dir;
  const std::string sock = dir / "ipc.gob";
  Subprocess listen({kListen, "--once", "--prefix", "x.,agents.", "--prefix=y.", sock});
  ASSERT_TRUE(WaitUntil([&] { return Connectable(sock); }));
  // Three samples of one second, as several tasks of the agent send them.
  Sample a{3, 1000, {}}, b{3, 1000, {}}, c{3, 1000, {}};
  a.Add("x.count", 1, 'c');
  a.Add("y.level", 5, 'g');
  a.Add("z.other", 9, 'g');
  b.Add("x.count", 2, 'c');
  c.Add("x.count", 3, 'c');
  Send(SendGobsToAggregator, sock, {a, b, c});
  auto view = ReadView(listen);
  EXPECT_EQ(listen.exitCode(), 0);
  ASSERT_EQ(view.size(), 5u);
  EXPECT_NE(view[0].find("observations 7  malformed 0  metrics 3"), std::string::npos) << view[0];
  std::map<std::string, std::vector<std::string>> rows;
  for (size_t i = 2; i < view.size(); ++i) rows[Columns(view[i]).at(1)] = Columns(view[i]);
  EXPECT_EQ(rows["x.count"], (std::vector<std::string>{"3", "x.count", "c", "6"}));
  EXPECT_EQ(rows["y.level"], (std::vector<std::string>{"3", "y.level", "g", "5"}));
  EXPECT_EQ(rows["agents.qz_es_query.metrics_sent.count"],
            (std::vector<std::string>{"3", "agents.qz_es_query.metrics_sent.count", "c", "5"}));
}

TEST(QzListen, ForgetsMetricsThatStopArriving) {
  TempDir dir;
  const std::string sock = dir / "ipc.gob";
  Subprocess listen({kListen, "--forget", "2", sock});
  ASSERT_TRUE(WaitUntil([&] { return Connectable(sock); }));
  Sample s{5, Now(), {}};
  s.Add("gone.soon", 1, 'g');
  Send(SendGobsToAggregator, sock, {s});
  auto shown = ViewWhere(listen, [](const std::string& v) { return v.find("gone.soon") != std::string::npos; });
  ASSERT_FALSE(shown.empty());
  auto after = ViewWhere(listen, [](const std::string& v) { return v.find("gone.soon") == std::string::npos; });
  ASSERT_FALSE(after.empty());
  EXPECT_NE(after[0].find("observations 2  malformed 0  metrics 0"), std::string::npos) << after[0];
}

TEST(QzListen, ServesWhatArrivesToPrometheus) {
  TempDir dir;
  const std::string sock = dir / "ipc.gob", http = FreeTcpAddress();
  Subprocess listen({kListen, "--json", "--metrics-address", http, sock});
  ASSERT_TRUE(WaitUntil([&] { return Connectable(sock); }));
  Sample a{42, 1000, {}}, b{42, 1000, {}}, c{43, 1001, {}};
  a.Add("host.status.bytes_received", 123456, 'd');
  a.Add("agents.qz_es_query.sniffer.count", 2, 'c');
  a.Add("host.connections.tput", 0.5, 'g');
  a.Add("query.latency", 1500, 't');
  a.Add("9lives.a-b", 3, 'g');
  b.Add("agents.qz_es_query.sniffer.count", 3, 'c');
  c.Add("host.status.bytes_received", 7, 'd');
  Send(SendGobsToAggregator, sock, {a, b, c});
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(listen.readLine().has_value()) << "JSON line " << i;

  std::string answer = HttpExchange(http, "GET /metrics HTTP/1.1\r\nHost: qz\r\nAccept: text/plain\r\n\r\n");
  ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
  const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
  EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  for (const char* want : {
           "# TYPE host_status_bytes_received_total counter\n"
           "host_status_bytes_received_total{host=\"42\"} 123456\n"
           "host_status_bytes_received_total{host=\"43\"} 7\n",
           "# TYPE agents_qz_es_query_sniffer_count_total counter\n"
           "agents_qz_es_query_sniffer_count_total{host=\"42\"} 5\n",
           "# TYPE agents_qz_es_query_metrics_sent_count_total counter\n"
           "agents_qz_es_query_metrics_sent_count_total{host=\"42\"} 6\n"
           "agents_qz_es_query_metrics_sent_count_total{host=\"43\"} 1\n",
           "# TYPE host_connections_tput gauge\nhost_connections_tput{host=\"42\"} 0.5\n",
           "# TYPE query_latency gauge\nquery_latency{host=\"42\"} 1500\n",
           "# HELP _9lives_a_b 9lives.a-b (type g)\n# TYPE _9lives_a_b gauge\n_9lives_a_b{host=\"42\"} 3\n",
           "# TYPE qz_listen_observations_total counter\nqz_listen_observations_total 10\n",
       })
    EXPECT_NE(body.find(want), std::string::npos) << want << "\nin:\n" << body;

  struct Case {
    std::string request, status;
    bool body;
  } cases[] = {
      {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n", false},
      {"GET /metrics?x=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n", true},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", true},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n", true},
      {"hello\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", true},
  };
  for (const Case& c : cases) {
    std::string got = HttpExchange(http, c.request);
    EXPECT_EQ(got.rfind(c.status, 0), 0u) << c.request << " -> " << got;
    EXPECT_EQ(got.size() > got.find("\r\n\r\n") + 4, c.body) << c.request;
  }
  listen.kill(SIGTERM);
  EXPECT_EQ(listen.exitCode(), 0);
}

TEST(QzListen, BothToolsTellTheirVersion) {
  for (const auto& [tool, name] : {std::pair{kListen, "qz-listen"}, std::pair{kReplay, "qz-replay"}}) {
    Subprocess p({tool, "--version"});
    auto first = p.readLine(), second = p.readLine();
    EXPECT_EQ(p.exitCode(), 0) << name;
    EXPECT_EQ(first, std::string(name) + " version 1.9.124");
    ASSERT_TRUE(second.has_value()) << name;
    EXPECT_EQ(second->rfind("# Built ", 0), 0u) << *second;
    EXPECT_NE(second->find(" at "), std::string::npos) << *second;
  }
}

TEST(QzListen, RefusesWhatItMustNotTouch) {
  TempDir dir;
  const std::string file = dir / "not-a-socket";
  testing::UdpReceiver taken;
  int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(tcp, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::listen(tcp, 1);
  ::getsockname(tcp, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string takenTcp = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  { std::ofstream(file) << "keep me"; }
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "no ADDRESS given"},
      {{"--bogus", "/x"}, "unknown option --bogus"},
      {{file}, "exists and is not a socket"},
      {{"nohostport"}, "not an absolute path nor host:port"},
      {{taken.Address()}, "Address already in use"},
      {{"--forget", "0", dir / "a.sock"}, "--forget wants seconds from 1 to 86400, not 0"},
      {{"--prefix"}, "--prefix needs a value"},
      {{"--metrics-address", takenTcp, dir / "a.sock"}, "--metrics-address " + takenTcp + ": Address already in use"},
      {{"--metrics-address", "9464", dir / "a.sock"}, "--metrics-address 9464: not host:port"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kListen};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Subprocess p(argv);
    EXPECT_EQ(p.exitCode(), 2);
    EXPECT_NE(p.readStderr().find(c.err), std::string::npos) << c.err;
  }
  EXPECT_EQ(qz::testing::ReadFile(file), "keep me");
  EXPECT_FALSE(std::filesystem::exists(dir / "a.sock")) << "nothing left behind by a refused start";
  ::close(tcp);
}

}  // namespace
}  // namespace qz::telemetry::aggregator
