// The query log: CSV records appended to a file, held in memory until flushed or the buffer fills.
#include "log/query_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/files.h"

namespace qz::log {
namespace {

TEST(QueryLogTest, RecordsAreQuotedAsCsvAndAppendedWhenFlushed) {
  testing::TempDir dir;
  std::string path = dir / "queries.csv";
  { std::ofstream(path) << "earlier line\n"; }
  auto opened = QueryLog::Open(path, 0);
  ASSERT_TRUE(opened) << opened.error().text();
  auto& queryLog = *opened;
  EXPECT_FALSE(queryLog->Write({"2026-12-15 09:00:00.5 +0000 UTC", "42", "GET /logs/_search", "plain"}));
  EXPECT_FALSE(queryLog->Write({"t", "7", "a,b", "say \"hi\"\nthere", " lead", ""}));
  EXPECT_EQ(testing::ReadFile(path), "earlier line\n");  // buffered until flushed
  EXPECT_FALSE(queryLog->Flush());
  EXPECT_EQ(testing::ReadFile(path),
            "earlier line\n"
            "2026-12-15 09:00:00.5 +0000 UTC,42,GET /logs/_search,plain\n"
            "t,7,\"a,b\",\"say \"\"hi\"\"\nthere\",\" lead\",\n");
}

TEST(QueryLogTest, AFullBufferIsWrittenWithoutWaitingForTheFlush) {
  testing::TempDir dir;
  std::string path = dir / "queries.csv";
  auto opened = QueryLog::Open(path, 10);  // below the least buffer: 4096 bytes
  ASSERT_TRUE(opened);
  auto& queryLog = *opened;
  std::string field(1000, 'x');
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(queryLog->Write({field}));
  EXPECT_EQ(testing::ReadFile(path), "");
  ASSERT_FALSE(queryLog->Write({field}));  // 5 * 1001 bytes do not fit
  EXPECT_EQ(testing::ReadFile(path).size(), 4u * 1001);
  queryLog.reset();  // closing writes the rest
  EXPECT_EQ(testing::ReadFile(path).size(), 5u * 1001);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(QueryLogTest, AnUnopenableFileIsAnError) {
  auto queryLog = QueryLog::Open("/proc/qz-no-such-dir/queries.csv", 4096);
  ASSERT_FALSE(queryLog);
  EXPECT_NE(queryLog.error().text().find("/proc/qz-no-such-dir/queries.csv"), std::string::npos);
}

}  // namespace
}  // namespace qz::log
