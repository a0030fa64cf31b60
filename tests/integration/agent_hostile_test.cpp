// The built agent against what a hostile local user or a hostile API answer can do: files and
// directories planted where the root agent writes, options the API must not choose, secrets in
// URLs, the environment of the capture helper, core dumps, capture files it cannot read whole,
// and fatal errors that must reach the person who started it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent_fixture.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qz::testing::AgentTest;
using qz::testing::HasSessionTotals;
using qz::testing::kCapture;
using qz::testing::kToken;
using qz::testing::ReadFile;
using qz::testing::WaitUntil;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A capture file of one header and no frame, of link type `linkType`.
void WriteCaptureHeader(const std::string& path, uint32_t linkType) {
  std::ofstream f(path, std::ios::binary);
  const uint32_t header[6] = {0xA1B2C3D4, 0x00040002, 0, 0, 65535, linkType};
  f.write(reinterpret_cast<const char*>(header), sizeof header);
}

// Each thing a local user could put where the agent keeps its lock or its log is refused with
// its reason, without hanging and without writing through it; a refused lock also means the
// agent has not called the API.
TEST_F(AgentTest, PlantedLinksFifosAndOpenDirectoriesAreRefused) {
  const std::string victim = Path("victim");
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::vector<std::string> args;
    std::string message;
    bool apiCalled;  // whether the agent got as far as the API
  } cases[] = {
      {"lock file a link",
       [&] {
         std::filesystem::create_directories(Path("lock"));
         std::filesystem::create_symlink(victim, Path("lock/qz-es-query_42"));
       },
       {},
       "open " + Path("lock/qz-es-query_42") + ": is a symbolic link, refused",
       false},
      {"lock file a FIFO",
       [&] {
         std::filesystem::create_directories(Path("lock"));
         ::mkfifo(Path("lock/qz-es-query_42").c_str(), 0600);
       },
       {},
       "not a regular file, refused",
       false},
      {"lock file a directory",
       [&] { std::filesystem::create_directories(Path("lock/qz-es-query_42")); },
       {},
       "cannot take the lock in " + Path("lock") + ": open " + Path("lock/qz-es-query_42") + ": is a directory",
       false},
      {"lock directory open to everyone",
       [&] {
         std::filesystem::create_directories(Path("lock"));
         ::chmod(Path("lock").c_str(), 0777);
       },
       {},
       "unsafe locking directory: " + Path("lock") + " is writable by every user",
       false},
      {"log file a link",
       [&] {
         std::filesystem::create_directories(Path("log"));
         std::filesystem::create_symlink(victim, LogFile());
       },
       {},
       "open " + LogFile() + ": is a symbolic link, refused",
       true},
      {"log file a FIFO",
       [&] {
         std::filesystem::create_directories(Path("log"));
         ::mkfifo(LogFile().c_str(), 0600);
       },
       {},
       "open " + LogFile() + ": not a regular file, refused",
       true},
      {"log directory open to everyone",
       [&] {
         std::filesystem::create_directories(Path("log"));
         ::chmod(Path("log").c_str(), 0777);
       },
       {},
       "cannot keep the log " + LogFile() + ": " + Path("log") + " is writable by every user",
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(Path("lock"));
    std::filesystem::remove_all(Path("log"));
    c.plant();
    std::vector<std::string> args = {"-dump-file=" + kCapture};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(RunAgent(args), 1) << out;
    EXPECT_NE(out.find("[FATAL] pid["), std::string::npos) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_EQ(out.find("another instance appears to be running"), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(victim));
    EXPECT_EQ(api->Requests().empty(), !c.apiCalled);
    api->Take();
  }
}

TEST_F(AgentTest, AHeldLockStopsTheSecondInstanceBeforeItCallsOutOrWrites) {
  std::filesystem::create_directories(Path("lock"));
  int fd = ::open(Path("lock/qz-es-query_42").c_str(), O_RDONLY | O_CREAT, 0400);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(RunAgent({"-dump-file=" + kCapture}), 5);
  EXPECT_EQ(out, "another instance appears to be running\n");
  EXPECT_TRUE(api->Requests().empty());
  EXPECT_FALSE(std::filesystem::exists(Path("log")));
  ::close(fd);
}

TEST_F(AgentTest, AQueryLogThroughALinkIsRefusedAndTheRunGoesOn) {
  const std::string victim = Path("victim.csv");
  std::filesystem::create_symlink(victim, Path("queries.csv"));
  ASSERT_EQ(RunAgent({"-dump-file=" + kCapture, "-query-log=" + Path("queries.csv")}), 0) << out;
  std::string log = ReadFile(LogFile());
  EXPECT_NE(log.find("[WARN] pid["), std::string::npos) << log;
  EXPECT_NE(log.find("couldn't open " + Path("queries.csv") + " to log queries: open " + Path("queries.csv") +
                     ": is a symbolic link, refused"),
            std::string::npos)
      << log;
  EXPECT_FALSE(std::filesystem::exists(victim));
}

// The API may tune the agent, but never choose its files, programs, sockets, TLS checks or the
// address the token goes to; every option it did set is listed at level 6 with its source.
TEST_F(AgentTest, TheApiChoosesNoLocalFileProgramOrTlsSetting) {
  const json answer = {{"query-log", Path("api.csv")},
                       {"log-dir", Path("apilog")},
                       {"lock-dir", Path("apilock")},
                       {"run-dir", Path("apirun")},
                       {"dump-file", "/nonexistent.pcap"},
                       {"pcap-helper", "/bin/sh"},
                       {"aggr-uri", "127.0.0.1:9"},
                       {"api-uri", "https://collector.invalid"},
                       {"proxy-uri", "http://proxy.invalid:3128"},
                       {"skip-certs", "false"},
                       {"override-os-certs", "true"},
                       {"host-id", "43"},
                       {"max-conn", "123"}};
  api->Answer({{"status", 200}, {"body", answer.dump()}});
  ASSERT_EQ(RunAgent({"-dump-file=" + kCapture, "-log-level=6"}), 0) << out;
  std::string log = ReadFile(LogFile());
  for (const auto& [option, value] : answer.items()) {
    if (option == "max-conn") continue;
    EXPECT_NE(log.find("option " + option + " from the API ignored: it is set on this host only"), std::string::npos)
        << option << "\n"
        << log;
    EXPECT_EQ(log.find("option " + option + "=" + json(value.get<std::string>()).dump() + " source=api"),
              std::string::npos)
        << option;
  }
  EXPECT_NE(log.find("option max-conn=\"123\" source=api"), std::string::npos) << log;
  EXPECT_NE(log.find("option dump-file=\"" + kCapture + "\" source=cmdline"), std::string::npos) << log;
  for (const char* made : {"api.csv", "apilog", "apilock", "apirun"}) EXPECT_FALSE(std::filesystem::exists(Path(made)));
  EXPECT_NE(log.find("sending to [" + Path("aggregator.sock") + "] and " + api->url()), std::string::npos) << log;
}

// User information in a URL is a password: shown nowhere, neither in the start-up line, nor in the
// option lines, the configuration report, or an error.
TEST_F(AgentTest, UserInformationOfUrlsIsShownNowhere) {
  const std::string secret = "pw-0f1e2d3c-secret";
  std::string uri = api->url();
  uri.insert(uri.find("://") + 3, "agent:" + secret + "@");
  ASSERT_EQ(RunAgent({"-dump-file=" + kCapture, "-log-level=6", "-api-uri=" + uri}), 0) << out;
  std::string log = ReadFile(LogFile());
  EXPECT_EQ(log.find(secret), std::string::npos) << log;
  std::string masked = api->url();
  masked.insert(masked.find("://") + 3, "xxxxx@");
  EXPECT_NE(log.find("sending to [" + Path("aggregator.sock") + "] and " + masked), std::string::npos) << log;
  EXPECT_NE(log.find("option api-uri=\"" + masked + "\" source=cmdline"), std::string::npos) << log;
  auto reports = RequestsTo("PUT", "/config/current");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["json"]["Elems"]["api-uri"]["value"], masked);
  for (const auto& r : Requests()) EXPECT_EQ(r["body"].get<std::string>().find(secret), std::string::npos);

  // Errors about proxies and the parameter store's endpoint.
  EXPECT_EQ(RunAgent({"-dump-file=" + kCapture, "-proxy-uri=ftp://agent:" + secret + "@proxy.invalid:21"}), 4) << out;
  EXPECT_EQ(out.find(secret), std::string::npos) << out;
  EXPECT_EQ(
      RunAgent({"-dump-file=" + kCapture, "-parameter-store-prefix=/qz"},
               {"AWS_REGION=us-west-2", "AWS_ACCESS_KEY_ID=AKIDTEST", "AWS_SECRET_ACCESS_KEY=x",
                "AWS_EC2_METADATA_DISABLED=true", "AWS_ENDPOINT_URL_SSM=http://agent:" + secret + "@127.0.0.1:1"}),
      1)
      << out;
  EXPECT_NE(out.find("http://xxxxx@127.0.0.1:1/"), std::string::npos) << out;
  EXPECT_EQ(out.find(secret), std::string::npos) << out;
}

TEST_F(AgentTest, CaptureFilesOfLinkTypesTheDecoderCannotReadAreRefusedAtOpen) {
  struct {
    uint32_t linkType;
    std::string message;
  } cases[] = {{105, "unsupported link type 105 (IEEE802_11)"}, {12345, "unsupported link type 12345"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.linkType);
    const std::string file = Path("link.pcap");
    WriteCaptureHeader(file, c.linkType);
    EXPECT_EQ(RunAgent({"-dump-file=" + file, "-log-type=stderr"}), 1) << out;
    EXPECT_NE(out.find("error creating sniffer: OpenOffline(" + file + ",nil) failed: " + c.message), std::string::npos)
        << out;
    EXPECT_EQ(out.find("min 104"), std::string::npos) << out;
  }
}

// Run by hand with the log in a file, a fatal error still reaches the terminal: once, as with the
// log on standard error.
TEST_F(AgentTest, FatalErrorsReachStandardErrorOnceWhateverTheLogType) {
  aggregator.reset();
  for (const char* logType : {"file", "stderr"}) {
    SCOPED_TRACE(logType);
    EXPECT_EQ(RunAgent({"-dump-file=" + kCapture, std::string("-log-type=") + logType}), 1) << out;
    EXPECT_EQ(Count(out, "No valid aggregator URIs"), 1u) << out;
    EXPECT_EQ(Count(out, "[FATAL] pid["), 1u) << out;
  }
  EXPECT_NE(ReadFile(LogFile()).find("No valid aggregator URIs"), std::string::npos);
  // Not a terminal here: no line about where the log goes.
  EXPECT_EQ(out.find("logging to"), std::string::npos) << out;
}

// Started from a terminal with the log in a file, the agent says once where the log goes.
TEST_F(AgentTest, OnATerminalItSaysWhereTheLogGoes) {
  std::string command;
  for (const auto& a : Args({"-dump-file=" + kCapture})) command += "'" + a + "' ";
  auto agent = Start({"/usr/bin/script", "-qec", command, "/dev/null"}, Env());
  EXPECT_EQ(agent->Wait(30s), 0) << agent->Output();
  EXPECT_EQ(Count(agent->Output(), "logging to " + LogFile()), 1u) << agent->Output();
}

// The agent holds its token in memory: it dumps no core, and processes of its own user can
// neither attach to it nor read its memory or environment. Run as an unprivileged user on a FIFO
// dump-file (a stream with no statistics, as the capture helper's), which also shows that no
// task warns every second that a stream has no statistics.
TEST_F(AgentTest, ItDumpsNoCoreAndKeepsItsMemoryToItself) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  ASSERT_NO_FATAL_FAILURE(LeaveTheRunToTheUnprivilegedUser());
  ::chmod(Path("aggregator.sock").c_str(), 0777);
  const std::string fifo = Path("stream.pcap");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto agent = Start(qz::testing::AsUnprivilegedUser(Args({"-dump-file=" + fifo})), Env());
  // It waits for the stream's writer.
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(LogFile()).find("sniffer agent for file") != std::string::npos; }, 20s))
      << agent->Output() << ReadFile(LogFile());
  const std::string proc = "/proc/" + std::to_string(agent->pid());
  struct stat st {};
  ASSERT_EQ(::stat((proc + "/status").c_str(), &st), 0);
  std::string status = ReadFile(proc + "/status");
  EXPECT_NE(status.find("\nUid:\t65534"), std::string::npos) << status;
  // A process that can be dumped owns its /proc files; a non-dumpable one leaves them to root.
  ASSERT_EQ(::stat((proc + "/environ").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  std::string limits = ReadFile(proc + "/limits");
  auto core = limits.find("Max core file size");
  ASSERT_NE(core, std::string::npos) << limits;
  EXPECT_EQ(limits.substr(core, limits.find('\n', core) - core).find_first_of("123456789"), std::string::npos)
      << limits;

  {
    std::ofstream writer(fifo, std::ios::binary);
    writer << ReadFile(kCapture);
    std::this_thread::sleep_for(2500ms);  // the stream stays open over some ticks of the statistics
  }
  EXPECT_EQ(agent->Wait(30s), 0) << agent->Output() << ReadFile(LogFile());
  std::string log = ReadFile(LogFile());
  EXPECT_NE(log.find("exiting main"), std::string::npos) << log;
  EXPECT_EQ(log.find("Statistics aren't available"), std::string::npos) << log;
  EXPECT_EQ(log.find("PacketStats"), std::string::npos) << log;
  EXPECT_TRUE(HasSessionTotals(*aggregator)) << log;
}

}  // namespace
