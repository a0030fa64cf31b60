#include "telemetry/names.h"

#include <gtest/gtest.h>

namespace qz::telemetry {
namespace {

TEST(ScrubMetricNameComponent, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"qz-es-query", "qz_es_query"},
      {"--A..b", "a_b"},
      {"name-", "name_"},
      {"Mixed?Case9", "mixed?case9"},
      {"", ""},
      {"__", ""},
      {"a\xc3\xa9z", "a_z"},
      {"a b\tc", "a_b_c"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrubMetricNameComponent(c.in), c.want) << c.in;
}

TEST(DigestNumbers, Cases) {
  EXPECT_EQ(DigestNumbers("table_2024_05"), "table_?_?");
  EXPECT_EQ(DigestNumbers("12abc3"), "?abc?");
  EXPECT_EQ(DigestNumbers(""), "");
  EXPECT_EQ(DigestNumbers("no digits"), "no digits");
}

TEST(ReplacePathPart, Cases) {
  struct Case {
    const char* path;
    const char* placeholder;
    const char* value;
    const char* want;
  } cases[] = {
      {"{RUNDIR}/lumenor/qz-aggregator/ipc.gob", "{RUNDIR}", "/var/run/lumenor",
       "/var/run/lumenor/lumenor/qz-aggregator/ipc.gob"},
      {"{RUNDIR}/x", "{RUNDIR}", "/tmp/run/", "/tmp/run/x"},
      {"127.0.0.1:8034", "{RUNDIR}", "/var/run", "127.0.0.1:8034"},
      {"{RUNDIR}/a", "", "/v", "{RUNDIR}/a"},
      {"/a//{RUNDIR}/./b/../c/", "{RUNDIR}", "d", "/a/d/c"},
      {"{RUNDIR}", "{RUNDIR}", "run", "run"},
      {"{RUNDIR}/../../x", "{RUNDIR}", "/r", "/x"},
      {"{RUNDIR}", "{RUNDIR}", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplacePathPart(c.path, c.placeholder, c.value), c.want) << c.path;
}

TEST(ReplacePathPartSlice, KeepsAbsentAndMapsEach) {
  EXPECT_FALSE(ReplacePathPartSlice(std::nullopt, "{X}", "v"));
  auto out = ReplacePathPartSlice(std::vector<std::string>{"{X}/a", "b"}, "{X}", "/v");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (std::vector<std::string>{"/v/a", "b"}));
}

}  // namespace
}  // namespace qz::telemetry
