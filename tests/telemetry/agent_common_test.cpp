#include "telemetry/agent_common.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qz::telemetry
