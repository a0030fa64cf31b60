#include "config/flag_set.h"

#include <gtest/gtest.h>

#include <cmath>

#include "config/values.h"

namespace qz::config {
namespace {

using namespace std::chrono_literals;

struct IntCase {
  const char* text;
  bool ok;
  int64_t value;
  const char* error;
};

TEST(NumberParsing, SignedIntegersFollowTheBasePrefixes) {
  const IntCase cases[] = {
      {"42", true, 42, ""},
      {"-42", true, -42, ""},
      {"+7", true, 7, ""},
      {"0x1F", true, 31, ""},
      {"0X1f", true, 31, ""},
      {"0o17", true, 15, ""},
      {"017", true, 15, ""},
      {"0b101", true, 5, ""},
      {"0", true, 0, ""},
      {"1_000", true, 1000, ""},
      {"0x_1f", true, 31, ""},
      {"9223372036854775807", true, INT64_MAX, ""},
      {"-9223372036854775808", true, INT64_MIN, ""},
      {"9223372036854775808", false, 0, "value out of range"},
      {"08", false, 0, "parse error"},
      {"0x", false, 0, "parse error"},
      {"", false, 0, "parse error"},
      {"1e6", false, 0, "parse error"},
      {"_1", false, 0, "parse error"},
      {"1__0", false, 0, "parse error"},
      {"1_", false, 0, "parse error"},
      {" 1", false, 0, "parse error"},
      {"0b2", false, 0, "parse error"},
      {"--1", false, 0, "parse error"},
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok && r) {
      EXPECT_EQ(*r, c.value) << c.text;
    }
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
  }
}

TEST(NumberParsing, UnsignedIntegersRejectSignsAndRespectWidth) {
  EXPECT_EQ(*ParseUint("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(ParseUint("18446744073709551616").error().text(), "value out of range");
  EXPECT_EQ(ParseUint("+1").error().text(), "parse error");
  EXPECT_EQ(ParseUint("-1").error().text(), "parse error");
  EXPECT_EQ(ParseInt("2147483648", 32).error().text(), "value out of range");
  EXPECT_EQ(*ParseInt("-2147483648", 32), INT32_MIN);
}

TEST(NumberParsing, Floats) {
  EXPECT_EQ(*ParseFloat("1.5"), 1.5);
  EXPECT_EQ(*ParseFloat("-2e3"), -2000);
  EXPECT_EQ(*ParseFloat("1e+06"), 1e6);
  EXPECT_EQ(*ParseFloat(".5"), 0.5);
  EXPECT_EQ(*ParseFloat("0x1p-2"), 0.25);
  EXPECT_TRUE(std::isinf(*ParseFloat("-Inf")));
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN")));
  EXPECT_EQ(*ParseFloat("1e-400"), 0);
  EXPECT_EQ(ParseFloat("1e400").error().text(), "value out of range");
  for (const char* bad : {"", "1.5x", "e5", "1e", " 1", "1_0", "0x1", "--1", "."})
    EXPECT_EQ(ParseFloat(bad).error().text(), "parse error") << bad;
}

TEST(NumberParsing, Durations) {
  EXPECT_EQ(*ParseDuration("300ms"), 300ms);
  EXPECT_EQ(*ParseDuration("1m30s"), 90s);
  EXPECT_EQ(*ParseDuration("1.5h"), 90min);
  EXPECT_EQ(*ParseDuration("-2s"), -2s);
  EXPECT_EQ(*ParseDuration("0"), 0s);
  EXPECT_EQ(*ParseDuration("1us"), 1us);
  EXPECT_EQ(*ParseDuration("1\xc2\xb5s"), 1us);
  EXPECT_EQ(*ParseDuration(".5s"), 500ms);
  EXPECT_EQ(*ParseDuration("2562047h47m16.854775807s"), std::chrono::nanoseconds(INT64_MAX));
  for (const char* bad : {"", "5", "1x", "s", ".s", "1.s5", "3000000h", "1h-2m", "+"})
    EXPECT_EQ(ParseDuration(bad).error().text(), "parse error") << bad;
}

TEST(NumberParsing, Booleans) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  for (const char* bad : {"yes", "tRUE", "", "2"}) EXPECT_FALSE(ParseBool(bad).has_value()) << bad;
}

// A set with one option of every kind.
class FlagSetTest : public ::testing::Test {
 protected:
  FlagSetTest() {
    fs.Var(bv, "dry-run", "");
    fs.Var(iv, "max-conn", "");
    fs.Var(dv, "timeout", "");
    fs.Var(sv, "name", "");
    fs.Var(fv, "rate", "");
  }
  bool b = false;
  int64_t i = 7;
  std::chrono::nanoseconds d = 5s;
  std::string s = "x";
  double f = 1;
  BoolValue bv{b};
  Int64Value iv{i};
  DurationValue dv{d};
  StringValue sv{s};
  FloatValue fv{f};
  FlagSet fs{"test"};
};

TEST_F(FlagSetTest, GrammarAcceptsBothDashFormsAndBothValueForms) {
  ASSERT_FALSE(fs.Parse({"-dry-run", "--max-conn", "0x10", "-timeout=1m30s", "--name=a=b", "-rate", "2.5"}));
  EXPECT_TRUE(b);
  EXPECT_EQ(i, 16);
  EXPECT_EQ(d, 90s);
  EXPECT_EQ(s, "a=b");
  EXPECT_EQ(f, 2.5);
  EXPECT_TRUE(fs.Args().empty());
  std::vector<std::string> set;
  fs.Visit([&](const Flag& fl) { set.push_back(fl.name); });
  EXPECT_EQ(set, (std::vector<std::string>{"dry-run", "max-conn", "name", "rate", "timeout"}));
}

TEST_F(FlagSetTest, BooleanTakesAValueOnlyAfterEquals) {
  ASSERT_FALSE(fs.Parse({"-dry-run", "false", "-max-conn=3"}));
  EXPECT_TRUE(b);  // "false" was not its value: it ended the parse
  EXPECT_EQ(i, 7);
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"false", "-max-conn=3"}));
  ASSERT_FALSE(fs.Parse({"-dry-run=false"}));
  EXPECT_FALSE(b);
}

TEST_F(FlagSetTest, DoubleDashAndNonOptionsEndTheParse) {
  ASSERT_FALSE(fs.Parse({"-max-conn=1", "--", "-max-conn=2"}));
  EXPECT_EQ(i, 1);
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"-max-conn=2"}));
  ASSERT_FALSE(fs.Parse({"-", "-max-conn=3"}));
  EXPECT_EQ(i, 1);
  ASSERT_FALSE(fs.Parse({"-name", "-max-conn=4"}));  // a non-boolean takes the next argument as is
  EXPECT_EQ(s, "-max-conn=4");
}

TEST_F(FlagSetTest, ErrorsNameTheProblem) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-max-conn=abc"}, "invalid value \"abc\" for flag -max-conn: parse error"},
      {{"-max-conn"}, "flag needs an argument: -max-conn"},
      {{"-dry-run=yes"}, "invalid boolean value \"yes\" for -dry-run: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"---token=s3cret"}, "bad flag syntax: ---token"},  // nothing after "=" is quoted
      {{"-=x"}, "bad flag syntax: -"},
      {{"-timeout=5"}, "invalid value \"5\" for flag -timeout: parse error"},
  };
  for (const auto& c : cases) {
    auto err = fs.Parse(c.args);
    ASSERT_TRUE(err) << c.error;
    EXPECT_EQ(err.text(), c.error);
  }
  EXPECT_EQ(fs.Set("nope", "1").text(), "no such flag -nope");
  EXPECT_FALSE(fs.IsSet("max-conn"));
}

// A long argument list is read in one pass (it used to be quadratic: 80,000 arguments took half a
// minute); both the consumed options and the left-over arguments come out whole.
TEST_F(FlagSetTest, VeryLongArgumentListsParse) {
  constexpr int kPairs = 100000;
  std::vector<std::string> args;
  for (int k = 0; k < kPairs; ++k) {
    args.push_back("-max-conn");
    args.push_back(std::to_string(k));
  }
  ASSERT_FALSE(fs.Parse(args));
  EXPECT_EQ(i, kPairs - 1);
  EXPECT_TRUE(fs.Args().empty());

  args.insert(args.begin(), {"-dry-run", "true"});  // the first non-option ends the parse
  i = 7;
  ASSERT_FALSE(fs.Parse(args));
  EXPECT_EQ(i, 7);
  ASSERT_EQ(fs.Args().size(), args.size() - 1);
  EXPECT_EQ(fs.Args().front(), "true");
  EXPECT_EQ(fs.Args().back(), std::to_string(kPairs - 1));
}

TEST_F(FlagSetTest, StateSavesAndRestores) {
  auto saved = fs.SaveState();
  ASSERT_FALSE(fs.Set("max-conn", "9"));
  EXPECT_TRUE(fs.IsSet("max-conn"));
  fs.RestoreState(saved);
  EXPECT_FALSE(fs.IsSet("max-conn"));
  EXPECT_EQ(i, 9);  // values stay
  EXPECT_EQ(fs.Lookup("max-conn")->defValue, "7");
  EXPECT_EQ(fs.Lookup("timeout")->defValue, "5s");
}

TEST(Values, StringSliceSplitsAndRejectsEmptyLists) {
  StringSlice s({"old"});
  ASSERT_FALSE(s.Set("a,,b, c,"));
  EXPECT_EQ(s.items(), (std::vector<std::string>{"a", "b", " c"}));
  EXPECT_EQ(s.String(), "a,b, c");
  EXPECT_EQ(s.Set("").text(), "empty list");
  EXPECT_EQ(s.Set(",").text(), "empty list");
  EXPECT_EQ(s.String(), "a,b, c");
}

TEST(Values, StringChooseAcceptsOnlyItsWords) {
  StringChoose c({{"auto", 0}, {"false", 1}, {"true", 2}}, "auto");
  EXPECT_TRUE(c.Is("auto"));
  EXPECT_EQ(c.Set("yes").text(), "value not allowed");
  ASSERT_FALSE(c.Set("true"));
  EXPECT_EQ(c.String(), "true");
  EXPECT_EQ(c.Number(), 2);
}

TEST(Values, BundleItems) {
  Bundle b({{"fast", {"a=1", "b", "c=x=y"}}});
  EXPECT_EQ(b.Set("slow").text(), "invalid bundle value slow");
  EXPECT_FALSE(b.Selected());
  ASSERT_FALSE(b.Set("fast"));
  EXPECT_EQ(b.Items(), (std::map<std::string, std::string>{{"a", "1"}, {"b", "true"}, {"c", "x=y"}}));
}

}  // namespace
}  // namespace qz::config
