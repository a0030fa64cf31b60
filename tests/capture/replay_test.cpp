// qz-replay, the built program, over the capture fixtures.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "fixture_reader.h"
#include "support/files.h"

namespace {

using nlohmann::json;
using qz::capture::testing::FixturePath;

struct ReplayRun {
  int status = -1;
  std::string out;  // standard output and error
};

ReplayRun Replay(const std::string& args) {
  std::string cmd = std::string(QZ_BINARY_DIR) + "/tools/replay/qz-replay " + args + " 2>&1";
  ReplayRun r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The JSON report: the last line of the output (log lines on standard error come first).
json Report(const ReplayRun& r) {
  auto end = r.out.find_last_not_of('\n');
  auto start = r.out.rfind('\n', end);
  return json::parse(r.out.substr(start == std::string::npos ? 0 : start + 1, end + 1));
}

struct Case {
  const char* name;
  const char* args;
  const char* file;
  int frames;
  const char* events;
  int tracked;
  const char* decodeErrors;
};

// Test names show the case's name, not a dump of its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ReplayTest : public ::testing::TestWithParam<Case> {};

TEST_P(ReplayTest, ReportsWhatTheCaptureHolds) {
  const Case& c = GetParam();
  ReplayRun r = Replay(std::string(c.args) + " " + FixturePath(c.file));
  ASSERT_EQ(r.status, 0) << r.out;
  json j = Report(r);
  EXPECT_EQ(j["frames"], c.frames) << r.out;
  EXPECT_EQ(j["events"], json::parse(c.events)) << r.out;
  EXPECT_EQ(j["tracked"], c.tracked) << r.out;
  EXPECT_EQ(j["decode_errors"], json::parse(c.decodeErrors)) << r.out;
  EXPECT_GT(j["cpu_seconds"].get<double>(), 0.0);
  EXPECT_GT(j["frames_per_cpu_second"].get<double>(), 0.0);
}

// Event codes: 1 opened by a SYN, 2 picked up without one, 4 closed by FIN, 5 closed by RST.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, ReplayTest,
    ::testing::Values(
        // Four client connections of the recorded session: three FIN closes, one RST.
        Case{"session_sync", "--binding 0.0.0.0:9200", "es_session.pcap", 96, R"({"1":4,"4":3,"5":1})", 0, "{}"},
        Case{"session_async", "--mode async --binding 0.0.0.0:9200", "es_session.pcap", 96, R"({"1":4,"4":3,"5":1})", 0,
             "{}"},
        Case{"session_auto", "--mode=auto --max-conn 2 --binding 127.0.0.1:9200", "es_session.pcap", 96,
             R"({"1":4,"4":3,"5":1})", 0, "{}"},
        // The IPv4 connections of the TCP oddities, then with the IPv6 server as well.
        Case{"edges_v4", "--binding 10.0.0.5:9200", "tcp_edges.pcap", 66, R"({"1":5,"4":4,"5":1})", 0, "{}"},
        Case{"edges_v6", "--binding 10.0.0.5:9200,[2001:db8::5]:9200", "tcp_edges.pcap", 76, R"({"1":6,"4":4,"5":2})",
             0, "{}"},
        // Filtered Ethernet frames that the filter passes but the decoder refuses are counted.
        Case{"ethernet_failures", "--binding 10.0.0.5:9200", "framing_ethernet.pcap", 6, R"({"2":1,"4":1})", 0,
             R"({"invip4":1,"invtcp4":1})"},
        // Null framing: an IPv4 request picked up mid-connection, an IPv6 SYN three times.
        Case{"null", "--binding 127.0.0.1:9200,[::1]:9200", "framing_null.pcap", 4, R"({"1":1,"2":1})", 2, "{}"},
        // IPv6 off: the IPv6 server is left out as the agent leaves it out.
        Case{"edges_ipv6_off", "--support-ipv6 false --binding 10.0.0.5:9200,[2001:db8::5]:9200", "tcp_edges.pcap", 66,
             R"({"1":5,"4":4,"5":1})", 0, "{}"},
        // tcpdump -i any: Linux cooked v2 framing, one connection opened and closed.
        Case{"any_sll2", "--binding 127.0.0.1:9200", "any_sll2.pcap", 16, R"({"1":1,"4":1})", 0, "{}"},
        // VLAN-tagged frames pass with the agent's VLAN settings: four IPv4 frames with one or two
        // tags join the six untagged ones; with an id, the outer tag of a single-tag frame must
        // carry it.
        Case{"vlan", "--vlan-level 2 --binding 10.0.0.5:9200", "framing_ethernet.pcap", 10, R"({"2":1,"4":1})", 0,
             R"({"invip4":1,"invtcp4":1})"},
        Case{"vlan_id", "--vlan-level=2 --vlan-id=10 --binding 10.0.0.5:9200", "framing_ethernet.pcap", 9,
             R"({"2":1,"4":1})", 0, R"({"invip4":1,"invtcp4":1})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReplayFloorTest, SeesTheSameFramesAsTheSniffer) {
  ReplayRun r = Replay("--floor --binding 0.0.0.0:9200 " + FixturePath("es_session.pcap"));
  ASSERT_EQ(r.status, 0) << r.out;
  json j = Report(r);
  EXPECT_EQ(j["mode"], "floor");
  EXPECT_EQ(j["frames"], 96);
  EXPECT_EQ(j["filter"],
            "ip proto \\tcp and ((dst host 127.0.0.1 and dst port 9200) or (src host 127.0.0.1 and src port 9200))");
  EXPECT_FALSE(j.contains("events"));
}

TEST(ReplayErrorTest, BadInputFailsWithAClearMessage) {
  qz::testing::TempDir dir;
  std::string unknownLink = dir / "linktype147.pcap";
  {
    std::ofstream f(unknownLink, std::ios::binary);
    const uint32_t header[6] = {0xA1B2C3D4, 0x00040002, 0, 0, 65535, 147};
    f.write(reinterpret_cast<const char*>(header), sizeof header);
  }
  std::string session = FixturePath("es_session.pcap");
  struct {
    std::string args;
    std::string message;
  } cases[] = {
      {"--binding nonsense " + session, "qz-replay: bad binding \"nonsense\""},
      {"--binding 0.0.0.0:9200 /nonexistent/x.pcap", "qz-replay: /nonexistent/x.pcap: No such file or directory"},
      {"--binding 0.0.0.0:9200 " + FixturePath("es_session.pcap") + ".missing", "No such file or directory"},
      {"--binding 0.0.0.0:9200 " + FixturePath("make_synthetic.py"), "unknown file format"},
      {"--binding 0.0.0.0:9200 " + unknownLink, "unsupported link type 147"},
      {"--floor --binding 0.0.0.0:9200 " + unknownLink, "unsupported link type 147"},
      {session, "--binding is required"},
      {"--binding 0.0.0.0:9200", "no capture file given"},
      {"--mode fast --binding 0.0.0.0:9200 " + session, "unknown mode \"fast\""},
      {"--max-conn 0 --binding 0.0.0.0:9200 " + session, "bad --max-conn \"0\""},
      {"--what --binding 0.0.0.0:9200 " + session, "unknown option --what"},
      {"--vlan-level -1 --binding 0.0.0.0:9200 " + session, "bad --vlan-level \"-1\""},
      {"--vlan-id 4096 --binding 0.0.0.0:9200 " + session, "bad --vlan-id \"4096\""},
      {"--support-ipv6 maybe --binding 0.0.0.0:9200 " + session, "unknown --support-ipv6 \"maybe\""},
      {"--support-ipv6 false --binding [2001:db8::5]:9200 " + session,
       "binding \"[2001:db8::5]:9200\" gives no server endpoint"},
  };
  for (const auto& c : cases) {
    ReplayRun r = Replay(c.args);
    EXPECT_EQ(r.status, 2) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\nwant: " << c.message << "\ngot: " << r.out;
  }
}

}  // namespace

namespace {

// A capture cut in the middle of a frame: what was read is reported, then the error, and the
// status is 1 (not the 2 of input that cannot be read at all), in both modes.
TEST(ReplayErrorTest, AFileCorruptPartWayIsReportedThenFails) {
  std::string whole;
  {
    std::ifstream in(FixturePath("es_session.pcap"), std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), {});
  }
  qz::testing::TempDir dir;
  std::string cut = dir / "cut_session.pcap";
  std::ofstream(cut, std::ios::binary) << whole.substr(0, whole.size() / 2 + 7);
  for (const char* floor : {"", "--floor "}) {
    SCOPED_TRACE(floor);
    ReplayRun r = Replay(std::string(floor) + "--binding 0.0.0.0:9200 " + cut);
    EXPECT_EQ(r.status, 1) << r.out;
    auto at = r.out.find("{\"mode\"");
    ASSERT_NE(at, std::string::npos) << r.out;
    auto report = json::parse(r.out.substr(at, r.out.find('\n', at) - at));
    EXPECT_GT(report["frames"].get<int>(), 0);
    EXPECT_LT(report["frames"].get<int>(), 96);
    EXPECT_NE(r.out.find("qz-replay: " + cut + ": truncated dump file"), std::string::npos) << r.out;
  }
}

}  // namespace
