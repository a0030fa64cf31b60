#include "pipeline/sample_filter.h"

#include <gtest/gtest.h>

#include "support/fake_event.h"
#include "telemetry/agent_common.h"

namespace qz::pipeline {
namespace {

using qz::testing::FakeEvent;
using namespace std::chrono_literals;

Clock::time_point at(int64_t seconds) { return Clock::time_point(std::chrono::seconds(seconds)); }

TEST(SampleFilterResult, Text) {
  struct Case {
    uint8_t bits;
    const char* text;
  } cases[] = {{0, "[PASSTHROUGH]"},
               {0x0E, "[SAMPLE|IMPORTANT|AUDIT]"},
               {0x28, "[UNIMPORTANT]"},
               {0x11, "[DROP|RATELIMITED]"},
               {0x08, "[]"},
               {0x24, "[IMPORTANT]"}};
  for (const auto& c : cases) EXPECT_EQ(Result(c.bits).String(), c.text) << int(c.bits);
  EXPECT_TRUE(Result(0x0C).Audit());
  EXPECT_FALSE(Result(0x08).Audit());
  EXPECT_FALSE(Result(0x24).Unimportant());
}

TEST(SampleFilters, EligibleAndErrors) {
  EligibleFilter eligible;
  ErrorFilter errors;
  FakeEvent e;
  e.action = "prepare";
  e.error = "boom";
  EXPECT_EQ(eligible.Check(at(1), e, {}), Result(Result::DROP));
  e.action = "execute";
  EXPECT_EQ(eligible.Check(at(1), e, {}), Result());
  e.textEmpty = true;
  EXPECT_EQ(eligible.Check(at(1), e, {}), Result(Result::UNIMPORTANT));
  e.tags = {{"qzopts", "sampleexplain"}};
  EXPECT_TRUE(eligible.Check(at(1), e, {}).Drop());
  EXPECT_EQ(errors.Check(at(1), e, {}), Result(Result::SAMPLE | Result::IMPORTANT));
  e.error.clear();
  e.queryId = telemetry::SpecialIds().MalformedQuery;
  EXPECT_EQ(errors.Check(at(1), e, {}), Result(Result::DROP));  // a malformed query without text
  e.textEmpty = false;
  EXPECT_EQ(errors.Check(at(1), e, {}), Result(Result::SAMPLE | Result::IMPORTANT));
}

TEST(SampleFilters, LongRunning) {
  LongRunningFilter f(1);
  FakeEvent e;
  e.duration = 2s;
  EXPECT_EQ(f.Check(at(1), e, {}), Result(Result::SAMPLE | Result::IMPORTANT));
  for (auto d : {0ns, 1000ns}) {
    e.duration = d;
    EXPECT_EQ(f.Check(at(1), e, {}), Result(Result::UNIMPORTANT));
  }
  e.duration = 1s;  // not above the threshold
  EXPECT_EQ(f.Check(at(1), e, {}), Result());
}

TEST(SampleFilters, ProbabilityChoosesNewFamiliesFiveASecond) {
  auto f = std::move(*ProbabilityFilter::New(360, 7500, 1));
  FakeEvent e;
  const int64_t now = 1700000000;
  for (uint64_t id = 1; id <= 6; ++id) {
    e.queryId = id;
    EXPECT_EQ(f->Check(at(now), e, {}).Sample(), id <= 5) << id;
  }
  e.queryId = 1;
  EXPECT_EQ(f->Check(at(now), e, {}), Result());  // already considered this second
  // An unimportant family seen less than an interval ago is skipped; after a whole interval it is
  // always chosen.
  EXPECT_EQ(f->Check(at(now + 10), e, Result(Result::UNIMPORTANT)), Result(Result::UNIMPORTANT));
  EXPECT_TRUE(f->Check(at(now + 10 + 360), e, Result(Result::UNIMPORTANT)).Sample());
}

TEST(SampleFilters, LimitPerMinuteAndPerFamily) {
  auto f = std::move(*NewLimitFilter(120));
  FakeEvent e;
  const Result wanted(Result::SAMPLE | Result::IMPORTANT);
  const int64_t minute = 1700000040;  // a whole minute
  e.queryId = 1;
  EXPECT_EQ(f->Check(at(minute), e, wanted), wanted);
  EXPECT_EQ(f->Check(at(minute + 1), e, wanted), Result(Result::IMPORTANT | Result::RATELIMITED));
  int admitted = 1;
  for (uint64_t id = 2; id <= 200; ++id) {
    e.queryId = id;
    admitted += f->Check(at(minute + 2), e, wanted).Sample();
  }
  EXPECT_EQ(admitted, 120);
  e.queryId = 1;
  EXPECT_EQ(f->Check(at(minute + 60), e, wanted), wanted);                             // a new minute
  EXPECT_EQ(f->Check(at(minute), e, Result(Result::SAMPLE)), Result(Result::SAMPLE));  // not important: untouched
  EXPECT_FALSE(*NewLimitFilter(0));
}

TEST(SampleFilters, AuditOncePerSecond) {
  auto f = std::move(*AuditFilter::New("(?i)select .* from secrets"));
  FakeEvent e;
  e.text = "SELECT a FROM secrets";
  EXPECT_EQ(f->Check(at(100), e, {}), Result(Result::SAMPLE | Result::IMPORTANT | Result::AUDIT));
  EXPECT_EQ(f->Check(at(100), e, {}), Result(Result::IMPORTANT | Result::AUDIT | Result::RATELIMITED));
  e.text = "other text";  // the family stays audited once it matched
  EXPECT_TRUE(f->Check(at(101), e, {}).Sample());
  e.queryId = 2;
  EXPECT_EQ(f->Check(at(101), e, {}), Result());
  auto bad = AuditFilter::New("(unclosed");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("Invalid audit pattern: ")) << bad.error().text();
}

TEST(SampleFilters, AuditFirstPerUserPerHour) {
  auto f = std::move(*AuditFirst::New(7500));
  FakeEvent e;
  e.user = "alice";
  const Result audit(Result::SAMPLE | Result::IMPORTANT | Result::AUDIT);
  EXPECT_EQ(f->Check(at(10000), e, {}), audit);
  EXPECT_EQ(f->Check(at(10001), e, {}), Result());
  e.user = "bob";
  EXPECT_EQ(f->Check(at(10001), e, {}), audit);
  e.user = "alice";
  EXPECT_EQ(f->Check(at(10001 + 3600), e, {}), audit);
}

TEST(SampleFilters, DebugDropAndPatterns) {
  DebugQueriesFilter debug({12, 255});
  DropUnsampledFilter dropUnsampled;
  DropLumenorQueriesFilter dropOwn;
  FakeEvent e;
  e.queryId = 255;
  EXPECT_EQ(debug.Check(at(1), e, {}), Result(Result::SAMPLE | Result::IMPORTANT));
  EXPECT_EQ(dropUnsampled.Check(at(1), e, Result(Result::RATELIMITED)), Result(Result::DROP | Result::RATELIMITED));
  e.text = "/* qzopts=sampleexplain */ GET /x";
  EXPECT_TRUE(dropOwn.Check(at(1), e, {}).Drop());

  struct Case {
    const char* white;
    const char* black;
    const char* text;
    bool dropped;
  } cases[] = {{"", "secret", "GET /public", false},
               {"", "secret", "GET /secret", true},
               {"^GET", "", "POST /x", true},
               {"^GET", "", "GET /x", false},
               {"^GET", "admin", "GET /admin", true}};
  for (const auto& c : cases) {
    auto p = std::move(*PatternFilter::New(c.white, c.black));
    e.text = c.text;
    EXPECT_EQ(p->Check(at(1), e, {}).Drop(), c.dropped) << c.text;
  }
  EXPECT_EQ(PatternFilter::New("[", "").error().text().rfind("Invalid whitelist pattern: ", 0), 0u);
  EXPECT_EQ(PatternFilter::New("", "(").error().text().rfind("Invalid blacklist pattern: ", 0), 0u);
}

TEST(SampleFilters, ChainStopsAtDrop) {
  FilterChain chain;
  chain.Append(std::make_unique<EligibleFilter>());
  chain.Append(std::make_unique<ErrorFilter>());
  chain.Append(std::move(*NewLimitFilter(0)));  // nothing to limit: not kept
  chain.Append(std::make_unique<DropUnsampledFilter>());
  EXPECT_EQ(chain.Size(), 3u);
  FakeEvent e;
  e.action = "command";
  e.error = "x";
  EXPECT_EQ(chain.Check(at(1), e), Result(Result::DROP));  // the error filter never ran
  e.action = "query";
  EXPECT_EQ(chain.Check(at(1), e), Result(Result::SAMPLE | Result::IMPORTANT));
  e.error.clear();
  EXPECT_EQ(chain.Check(at(1), e), Result(Result::DROP));
}

}  // namespace
}  // namespace qz::pipeline
