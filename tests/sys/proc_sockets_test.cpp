#include "sys/proc_sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "log/log.h"
#include "support/files.h"
#include "support/output_capture.h"

namespace qz::sys {
namespace {

TEST(ProcSocketsTest, ParseAddrFromProc) {
  struct Case {
    std::string field, want;  // want empty: fails
  };
  const Case cases[] = {
      {"0100007F:23F0", "127.0.0.1:9200"},
      {"00000000:0050", "0.0.0.0:80"},
      {"0500000A:23f0", "10.0.0.5:9200"},
      {"00000000000000000000000001000000:23F0", "[::1]:9200"},
      {"00000000000000000000000000000000:23F0", "[::]:9200"},
      {"0000000000000000FFFF00000100007F:1F90", "127.0.0.1:8080"},  // IPv4-mapped
      {"B80D0120000000000000000005000000:FFFF", "[2001:db8::5]:65535"},
      {"0100007F23F0", ""},
      {"0100007F:23F0:1", ""},
      {"01007F:23F0", ""},
      {"zz00007F:23F0", ""},
      {"0100007F:12345", ""},
      {"0100007F:", ""},
      {"0100007F:xy", ""},
      {":", ""},
  };
  for (const auto& c : cases) {
    auto got = parseAddrFromProc(c.field);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.field;
    } else {
      ASSERT_TRUE(got.has_value()) << c.field << ": " << got.error().text();
      EXPECT_EQ(got->String(), c.want) << c.field;
    }
  }
}

TEST(ProcSocketsTest, TableLinesAreRowsIgnoredOrLogged) {
  std::vector<std::string> fields;
  EXPECT_EQ(ClassifySocketLine("", fields), SocketLine::Ignored);
  EXPECT_EQ(ClassifySocketLine("0 0", fields), SocketLine::Ignored);
  EXPECT_EQ(ClassifySocketLine("0 1", fields), SocketLine::Malformed);
  EXPECT_EQ(ClassifySocketLine("a b c", fields), SocketLine::Malformed);
  EXPECT_EQ(ClassifySocketLine("1 2 3 4 5 6 7 8 9", fields), SocketLine::Malformed);
  EXPECT_EQ(ClassifySocketLine(" 1 2 3 4 5 6 7 8 9 10 ", fields), SocketLine::Row);
  EXPECT_EQ(fields.size(), 10u);

  const qz::testing::TempDir dir;
  const std::string path = dir / "tcp";
  std::ofstream(path) << "  sl  local_address rem_address   st\n"
                         "   0: 0100007F:23F0 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 4242 1\n"
                         "   1: broken line\n"
                         "\n"
                         "0\n";
  qz::testing::OutputCapture stderrCapture;
  auto rows = getSocketsData(path);
  std::string logged = stderrCapture.Take();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], "0100007F:23F0");
  EXPECT_EQ(rows[0][9], "4242");
  EXPECT_NE(logged.find("Error parsing " + path +
                        " line 3 [\"   1: broken line\"]->[1: broken line] with header "
                        "[\"  sl  local_address rem_address   st\"]: <nil>"),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("line 4"), std::string::npos);
  EXPECT_EQ(logged.find("line 5"), std::string::npos);

  log::SetLevel(log::DEBUG);
  qz::testing::OutputCapture stderrCapture2;
  EXPECT_TRUE(getSocketsData("/nonexistent/tcp").empty());
  logged = stderrCapture2.Take();
  log::SetLevel(log::INFO);
  EXPECT_NE(logged.find("Warning: unable to open /nonexistent/tcp : open /nonexistent/tcp: No such file or directory"),
            std::string::npos)
      << logged;
}

TEST(ProcSocketsTest, FindsOwnListeningSockets) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int connected = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  ASSERT_EQ(connect(connected, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string want = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  auto rows = GetProcessSocketData(getpid());
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const SocketRow& r) {
    auto addr = parseAddrFromProc(r[1]);
    return addr && addr->String() == want && r[3] == "0A";
  }));
  auto listening = getListenSockets(getpid());
  // The connected socket is not listening, so the endpoint appears once.
  EXPECT_EQ(
      std::count_if(listening.begin(), listening.end(), [&](const net::TCPAddr& t) { return t.String() == want; }), 1);
  close(connected);
  close(listener);
}

}  // namespace
}  // namespace qz::sys
