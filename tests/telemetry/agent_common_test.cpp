#include "telemetry/agent_common.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/md5.h"

namespace qz::telemetry {
namespace {

TEST(ScrubOriginTag, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"\"10.0.0.1:9200\"", "10_0_0_1"},
      {"[::1]:9200", "1"},
      {"[2001:db8::5]", "2001_db8_5"},
      {"  ' `db-Host:5432` '  ", "db_host"},  // nested quotes, white space inside and out
      {"\"unbalanced'", "unbalanced_"},       // quotes that do not pair stay (and are scrubbed)
      {"[fe80::1", "fe80_1"},                 // no closing bracket: kept whole
      {"app.example.com", "app_example_com"},
      {"\"\"", ""},
      {"", ""},
      {":9200", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrubOriginTag(c.in), c.want) << c.in;
}

// Expected values from md5sum: the first 16 hex digits of each text's digest.
TEST(SpecialQueryIds, AreTheFirstEightBytesOfTheTextsMd5) {
  const auto& ids = SpecialIds();
  EXPECT_EQ(ids.UnknownPreparedStatement, 0x4cf73f7d53fb0056u);
  EXPECT_EQ(ids.Login, 0xd56b699830e77ba5u);
  EXPECT_EQ(ids.MalformedQuery, 0xd4b19dbe58d566cau);
  EXPECT_EQ(ids.Empty, 0xd41d8cd98f00b204u);
  EXPECT_EQ(&SpecialIds(), &ids);
}

// Texts met again, texts that share a remembered slot, texts of every short length, and texts too
// long to remember: each id is still the first eight bytes of the text's own MD5.
TEST(QueryIdOfText, RemembersTextsWithoutMixingThemUp) {
  auto md5Id = [](std::string_view text) {
    const base::Md5Digest d = base::Md5(text);
    uint64_t id = 0;
    for (int i = 0; i < 8; ++i) id = id << 8 | d[i];
    return id;
  };
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i)
    texts.push_back("POST /logs-" + std::to_string(i % 1500) + "/_search {\"q\":" + std::to_string(i) + "}");
  // Every length around the 8-byte words the slot is found by, the empty text among them.
  for (size_t n = 0; n <= 40; ++n)
    texts.push_back(std::string("GET /_cluster/health?pretty&human=true&x").substr(0, n));
  texts.push_back(std::string(5000, 'x'));
  texts.push_back(std::string(5000, 'x') + "y");
  for (int round = 0; round < 2; ++round)
    for (const std::string& t : texts) ASSERT_EQ(QueryIdOfText(t), md5Id(t)) << t.substr(0, 40);
}

}  // namespace
}  // namespace qz::telemetry
