// The query pipeline settings, from options parsed by the real configuration engine: bounds of
// the lengths, debug query ids and their warnings, tag lists and the switches they turn off, and
// invalid filter patterns ending the start.
#include "agent/pipeline_settings.h"

#include <gtest/gtest.h>

#include "agent/config_init.h"
#include "log/log.h"
#include "support/output_capture.h"

namespace qz::agent {
namespace {

// Options as the command line `args` sets them.
Options parse(const std::vector<std::string>& args) {
  config::Config cfg;
  SetIdentity(cfg, "# Built test");
  Options o;
  RegisterSnifferOptions(cfg, o.sniffer);
  RegisterQueryOptions(cfg, o.query);
  auto err = cfg.Parse(args);
  EXPECT_FALSE(err) << err.text();
  return o;
}

// What the call wrote to the log (standard error), at INFO level.
template <class F>
std::string logged(F&& f) {
  log::SetLevel(log::INFO);
  qz::testing::OutputCapture capture(2);
  f();
  return capture.Take();
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(PipelineSettings, SampleLengthsAreBoundedAndDynSampleTextEnablesSampling) {
  struct Case {
    std::vector<std::string> args;
    int64_t sample, important;
    bool disableSampling;
  } cases[] = {
      {{}, 4096, 16384, false},
      {{"--max-sample-length=0"}, 63488, 63488, false},
      {{"--max-sample-length=70000", "--max-important-sample-length=-5"}, 63488, 63488, false},
      {{"--max-sample-length=100", "--max-important-sample-length=50"}, 100, 100, false},
      {{"--max-sample-length=100", "--max-important-sample-length=63488"}, 100, 63488, false},
      {{"--disable-sampling"}, 4096, 16384, true},
      {{"--disable-sampling", "--dyn-sample-text"}, 4096, 16384, false},
  };
  for (const auto& c : cases) {
    Options o = parse(c.args);
    ApplySampleOptions(o);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(o.query.maxSampleLength, c.sample);
    EXPECT_EQ(o.query.maxImportantSampleLength, c.important);
    EXPECT_EQ(o.sniffer.disableSampling, c.disableSampling);
    auto s = BuildPipelineSettings(o, "qz-es-query", 1);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Sampling.MaxSampleLength, c.sample);
    EXPECT_EQ(s->Sampling.MaxImportantSampleLength, c.important);
  }
}

TEST(PipelineSettings, DigestSettings) {
  struct Case {
    std::string length;
    int64_t limit;
  } cases[] = {{"-1", 65000}, {"70000", 65000}, {"0", 65000}, {"100", 100}, {"65000", 65000}};
  for (const auto& c : cases) {
    Options o =
        parse({"--max-digest-length=" + c.length, "--digest-pfx-collapse=tmp_,,sess_", "--digest-stopwords=LIMIT"});
    auto s = BuildPipelineSettings(o, "qz-es-query", 1);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Digest->TextLimit, c.limit) << c.length;
    EXPECT_EQ(o.sniffer.maxDigestLength, c.limit);
    EXPECT_EQ(s->Digest->CollapsePrefixes, (std::vector<std::string>{"tmp_", "sess_"}));
    EXPECT_EQ(s->Digest->StopWords, (std::vector<std::string>{"LIMIT"}));
  }
}

TEST(PipelineSettings, DebugQueryIds) {
  struct Case {
    std::string text;
    std::set<uint64_t> ids;
    std::vector<std::string> warned;  // the items warned about, with the reason
  } cases[] = {
      {"42 00000000000000ff x", {42, 255}, {"[x]: parsing \"x\": invalid syntax"}},
      {"1,2", {}, {"[1,2]: parsing \"1,2\": invalid syntax"}},
      {"12 0x1f 00000000000000ff", {12, 255}, {"[0x1f]: parsing \"0x1f\": invalid syntax"}},
      {"", {}, {}},
      {"  7  \t8\t ", {7, 8}, {}},
      {"FFFFFFFFFFFFFFFF 18446744073709551615", {UINT64_MAX}, {}},
      // A short hexadecimal number and 0 parse, but are not taken: the warning has no error.
      {"ff 0 0000000000000000", {}, {"[ff]: <nil>", "[0]: <nil>", "[0000000000000000]: <nil>"}},
      {"18446744073709551616", {}, {"[18446744073709551616]: parsing \"18446744073709551616\": value out of range"}},
  };
  for (const auto& c : cases) {
    std::set<uint64_t> ids;
    std::string out = logged([&] { ids = ParseDebugQueries(c.text); });
    EXPECT_EQ(ids, c.ids) << c.text;
    EXPECT_EQ(count(out, "[WARN]"), c.warned.size()) << out;
    for (const auto& w : c.warned)
      EXPECT_NE(out.find("debugQueries(" + c.text + ") parsing error for " + w), std::string::npos) << out;
  }
  Options o = parse({"--debug-queries=42 00000000000000ff x"});
  auto s = BuildPipelineSettings(o, "qz-es-query", 1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Sampling.DebugQueries, (std::set<uint64_t>{42, 255}));
}

TEST(PipelineSettings, TagListsAndTheSwitchesADeniedNameTurnsOff) {
  struct Case {
    std::vector<std::string> args;
    std::set<std::string> deny, allow;
    bool db, user, caller;
  } cases[] = {
      {{}, {"uuid"}, {}, false, false, false},
      {{"--tag-denylist=user"}, {"user"}, {}, false, true, false},
      {{"--tag-blacklist=db,origin,,app", "--tag-allowlist=app"}, {"db", "origin", "app"}, {"app"}, true, false, true},
      {{"--tag-denylist=userx", "--disable-db-metrics"}, {"userx"}, {}, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Options o = parse(c.args);
    runtime::Result<PipelineSettings> s = runtime::Error("not built");
    std::string out = logged([&] { s = BuildPipelineSettings(o, "qz-es-query", 4); });
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Tags.Deny, c.deny);
    EXPECT_EQ(s->Tags.Allow, c.allow);
    EXPECT_EQ(s->Digest->TagDenylist(), c.deny);
    EXPECT_EQ(s->Digest->TagAllowlist(), c.allow);
    EXPECT_EQ(s->Family.DisableDbMetrics, c.db);
    EXPECT_EQ(s->Family.DisableUserMetrics, c.user);
    EXPECT_EQ(s->Family.DisableCallerMetrics, c.caller);
    EXPECT_EQ(o.query.disableUserMetrics, c.user);
    EXPECT_EQ(count(out, "Disabling 'db' query tag metrics"), c.deny.contains("db") ? 1u : 0u);
    EXPECT_EQ(count(out, "Disabling 'user' query tag metrics"), c.user ? 1u : 0u);
    EXPECT_EQ(count(out, "Disabling 'origin' query tag metrics"), c.caller ? 1u : 0u);
    EXPECT_EQ(s->Family.ScalingFactor, 4u);
  }
}

TEST(PipelineSettings, FamilyAndSamplingSettingsCarryTheOptions) {
  Options o = parse({"--host-id=12", "--dry-run", "--disable-tagging", "--max-sample-slots=99",
                     "--query-audit-pattern=^DELETE", "--enable-audit-first-filter", "--query-whitelist-pattern=a+",
                     "--query-blacklist-pattern=b+", "--max-avg-digest-rate=3"});
  auto s = BuildPipelineSettings(o, "qz-es-query", 1);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->Sampling.HostId, 12u);
  EXPECT_EQ(s->Sampling.AgentMetricName, "qz_es_query");
  EXPECT_TRUE(s->Sampling.DryRun);
  EXPECT_EQ(s->Sampling.MaxSampleSlots, 99u);
  EXPECT_EQ(s->Sampling.AuditPattern, "^DELETE");
  EXPECT_TRUE(s->Sampling.EnableAuditFirstFilter);
  EXPECT_EQ(s->Sampling.WhitelistPattern, "a+");
  EXPECT_EQ(s->Sampling.BlacklistPattern, "b+");
  EXPECT_EQ(s->Sampling.MaxAvgDigestRate, 3);
  EXPECT_EQ(s->Family.HostId, 12u);
  EXPECT_TRUE(s->Family.TaggingOff->load());
  EXPECT_TRUE(s->Family.DryRun);
  EXPECT_EQ(s->Family.MaxSampleSlots, 99u);
}

TEST(PipelineSettings, AnInvalidPatternIsTheFiltersError) {
  struct Case {
    std::string arg, error;
  } cases[] = {
      {"--query-audit-pattern=(", "Invalid audit pattern: "},
      {"--query-whitelist-pattern=[a", "Invalid whitelist pattern: "},
      {"--query-blacklist-pattern=a**", "Invalid blacklist pattern: "},
  };
  for (const auto& c : cases) {
    Options o = parse({c.arg});
    auto s = BuildPipelineSettings(o, "qz-es-query", 1);
    ASSERT_FALSE(s) << c.arg;
    EXPECT_EQ(s.error().text().rfind(c.error, 0), 0u) << s.error().text();
  }
}

TEST(PipelineSettingsDeathTest, AnInvalidPatternEndsTheStartWithStatus1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Options o = parse({"--query-whitelist-pattern=(x"});
        MakePipelineSettings(o, "qz-es-query", 1);
      },
      ::testing::ExitedWithCode(1), "\\[FATAL\\] pid\\[[0-9]+\\] Invalid whitelist pattern: ");
}

}  // namespace
}  // namespace qz::agent
