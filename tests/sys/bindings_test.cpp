#include "sys/bindings.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "net/endpoint.h"

namespace qz::sys {
namespace {

struct ParseCase {
  std::string text;
  bool resolve;
  std::optional<std::string> want;  // String() of the result
};

TEST(BindingsTest, ParseBindings) {
  const ParseCase cases[] = {
      {"127.0.0.1:9200,[::1]:9200", false, "127.0.0.1:9200,[::1]:9200"},
      {"127.0.0.1:9200,[::1]:9200", true, "127.0.0.1:9200,[::1]:9200"},
      {"[::1]:9200,127.0.0.1:9200", false, "[::1]:9200,127.0.0.1:9200"},  // order kept
      {"[::1]:9200,127.0.0.1:9200", true, "127.0.0.1:9200,[::1]:9200"},   // sorted
      {"10.0.0.2:80,10.0.0.1:80,10.0.0.2:80", true, "10.0.0.1:80,10.0.0.2:80,10.0.0.2:80"},
      {"0:9200", false, "[::]:9200"},
      {"HN=0123456789ab@(0.0.0.0:9200)", false, "HN=0123456789ab@(0.0.0.0:9200)"},
      {"LX=db1@(::ffff:10.0.0.1:80,0.0.0.0:9300)", true, "LX=db1@(0.0.0.0:9300,10.0.0.1:80)"},
      {"a@b", false, std::nullopt},
      {"@(127.0.0.1:9200)", false, std::nullopt},
      {"x@(127.0.0.1:9200", false, std::nullopt},
      {"x@()", false, std::nullopt},
      {"x@(1.2.3.4:1)@(1.2.3.4:2)", false, std::nullopt},
      {"127.0.0.1:9200,junk", false, std::nullopt},
      {"127.0.0.1:9200,junk", true, std::nullopt},
      {"127.0.0.1:9200,", false, std::nullopt},
      {"", false, std::nullopt},
      {"localhost:9200", false, std::nullopt},  // names need resolution
      {"127.0.0.1:65536", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + (c.resolve ? " (resolve)" : ""));
    auto b = ParseBindings(c.text, c.resolve);
    ASSERT_EQ(b.has_value(), c.want.has_value());
    if (b) {
      EXPECT_EQ(b->String(), *c.want);
    }
  }
}

TEST(BindingsTest, ResolvedNamesGiveEveryAddressSorted) {
  auto want = net::GetOrResolveBindStr("localhost:9200");
  ASSERT_FALSE(want.empty()) << "localhost does not resolve on this host";
  std::sort(want.begin(), want.end());
  auto b = ParseBindings("localhost:9200", true);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->bind, want);
  EXPECT_NE(std::find(want.begin(), want.end(), "127.0.0.1:9200"), want.end());
  EXPECT_FALSE(ParseBindings("no-such-host.invalid:9200", true).has_value());
}

TEST(BindingsTest, ErrorsNameTheEndpointAndTheReason) {
  struct Case {
    std::string text;
    bool resolve;
    std::string error;
  } cases[] = {
      {"127.0.0.1:9200,0177.0.0.1:9200", true,
       "endpoint \"0177.0.0.1:9200\": \"0177.0.0.1\" is neither a host name nor an address in plain form; write "
       "an IPv4 address as four decimal numbers without leading zeros (a.b.c.d)"},
      {"HN=0123456789ab@(10.1:9200)", true, "endpoint \"10.1:9200\": \"10.1\" is neither"},
      {"127.0.0.1:9200,junk", false, "endpoint \"junk\": not an address, a colon and a port from 0 to 65535"},
      {"x@(127.0.0.1:9200", false, "binding \"x@(127.0.0.1:9200\": a container binding is written name@(endpoints)"},
      {"", true, "endpoint \"\": not an address or host name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(ParseBindings(c.text, c.resolve).has_value());
    auto b = ParseBindingsOrError(c.text, c.resolve);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().text().rfind(c.error, 0), 0u) << b.error().text();
  }
}

TEST(BindingsTest, Contains) {
  auto p = [](const char* text) { return ParseBindings(text, false); };
  struct Case {
    std::optional<Bindings> a, b;
    bool want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true},
      {p("1.1.1.1:1"), std::nullopt, false},
      {std::nullopt, p("1.1.1.1:1"), false},
      {p("1.1.1.1:1"), p("1.1.1.1:1"), true},
      {p("HN=0123456789ab@(1.1.1.1:1)"), p("1.1.1.1:1"), false},    // namespaces differ
      {p("1.1.1.1:1,2.2.2.2:2"), p("2.2.2.2:2,1.1.1.1:1"), false},  // same length: order matters
      {p("1.1.1.1:1,2.2.2.2:2,3.3.3.3:3"), p("3.3.3.3:3,1.1.1.1:1"), true},
      {p("1.1.1.1:1,2.2.2.2:2"), p("1.1.1.1:1,4.4.4.4:4"), false},
      {p("1.1.1.1:1"), p("1.1.1.1:1,2.2.2.2:2"), false},  // shorter never covers
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(Contains(cases[i].a, cases[i].b), cases[i].want) << "case " << i;
  EXPECT_TRUE(p("1.1.1.1:1")->Equal(*p("1.1.1.1:1")));
}

}  // namespace
}  // namespace qz::sys
