// The built qz-listen program against the real senders: what it prints is what was sent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "../sys/subprocess.h"
#include "aggregator_test_util.h"
#include "telemetry/aggregator_encoding.h"
#include "telemetry/aggregator_senders.h"

namespace qz::telemetry::aggregator {
namespace {

using namespace std::chrono_literals;
using qz::testing::Subprocess;
using testing::TempDir;
using testing::WaitFor;

const std::string kListen = std::string(QZ_BINARY_DIR) + "/tools/listener/qz-listen";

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

void Send(void (*sender)(SampleChan&, FinishedChan*, std::string_view, std::string_view, const log::Logger*,
                         const SenderOptions&),
          const std::string& uri, std::vector<Sample> samples) {
  SampleChan q(samples.size() + 1);
  for (auto& s : samples) q.send(std::move(s));
  q.close();
  sender(q, nullptr, uri, "qz-es-query", nullptr, {});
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
  ASSERT_TRUE(WaitFor([&] { return Connectable(sock); }));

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
    if (l.host == 12)
      plainGot.push_back(l);
    else
      got.insert(l);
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
  ASSERT_TRUE(WaitFor([&] { return Connectable(sock); }));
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

TEST(QzListen, RefusesWhatItMustNotTouch) {
  TempDir dir;
  const std::string file = dir / "not-a-socket";
  testing::UdpReceiver taken;
  { std::ofstream(file) << "keep me"; }
  struct Case {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{}, "no ADDRESS given"},
      {{"--bogus", "/x"}, "unknown option --bogus"},
      {{file}, "exists and is not a socket"},
      {{"nohostport"}, "not an absolute path nor host:port"},
      {{taken.Address()}, "Address already in use"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kListen};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Subprocess p(argv);
    EXPECT_EQ(p.exitCode(), 2);
    EXPECT_NE(p.readStderr().find(c.err), std::string::npos) << c.err;
  }
  EXPECT_EQ(testing::ReadFile(file), "keep me");
}

}  // namespace
}  // namespace qz::telemetry::aggregator
