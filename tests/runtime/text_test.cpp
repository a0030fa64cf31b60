#include "runtime/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <vector>

#include "runtime/strings.h"

using namespace qz::runtime;
using namespace std::chrono_literals;

namespace {

struct Case {
  std::string got, want;
};

void ExpectAll(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

}  // namespace

TEST(Text, Quote) {
  ExpectAll({
      {Quote(""), R"("")"},
      {Quote("abc"), R"("abc")"},
      {Quote("a\"b\\c"), R"("a\"b\\c")"},
      {Quote("\a\b\f\n\r\t\v"), R"("\a\b\f\n\r\t\v")"},
      {Quote(std::string("\x00\x1f\x7f", 3)), R"("\x00\x1f\x7f")"},
      {Quote("h\xc3\xa9llo \xf0\x9f\x98\x80"), "\"h\xc3\xa9llo \xf0\x9f\x98\x80\""},  // é, emoji: printable
      {Quote("\xff"), R"("\xff")"},                                                   // not UTF-8
      {Quote("\xe2\x82"), R"("\xe2\x82")"},                                           // cut short
      {Quote("\xed\xa0\x80"), R"("\xed\xa0\x80")"},                                   // a surrogate
      {Quote("\xc2\x85"), R"("\u0085")"},                                             // C1 control
      {Quote("\xc2\xa0"), R"("\u00a0")"},                                             // no-break space
      {Quote("\xc2\xad"), R"("\u00ad")"},                                             // soft hyphen
      {Quote("\xe2\x80\xa8"), R"("\u2028")"},                                         // line separator
      {Quote("\xef\xbb\xbf"), R"("\ufeff")"},                                         // byte order mark
      {Quote("\xf3\xb0\x80\x80"), R"("\U000f0000")"},                                 // private use
  });
}

TEST(Text, FormatDuration) {
  ExpectAll({
      {FormatDuration(0s), "0s"},
      {FormatDuration(1ns), "1ns"},
      {FormatDuration(1500ns), "1.5µs"},
      {FormatDuration(1ms), "1ms"},
      {FormatDuration(250ms), "250ms"},
      {FormatDuration(1500ms), "1.5s"},
      {FormatDuration(5s), "5s"},
      {FormatDuration(90s), "1m30s"},
      {FormatDuration(2h), "2h0m0s"},
      {FormatDuration(1h + 2min + 3s + 1ns), "1h2m3.000000001s"},
      {FormatDuration(-1500ms), "-1.5s"},
      {FormatDuration(std::chrono::nanoseconds(std::numeric_limits<int64_t>::min())), "-2562047h47m16.854775808s"},
  });
}

TEST(Text, FormatFloat) {
  ExpectAll({
      {FormatFloat(0), "0"},
      {FormatFloat(-0.0), "-0"},
      {FormatFloat(1), "1"},
      {FormatFloat(0.5), "0.5"},
      {FormatFloat(-2.25), "-2.25"},
      {FormatFloat(100), "100"},
      {FormatFloat(123456), "123456"},
      {FormatFloat(1000000), "1e+06"},
      {FormatFloat(1234567), "1.234567e+06"},
      {FormatFloat(1e21), "1e+21"},
      {FormatFloat(0.0001), "0.0001"},
      {FormatFloat(0.00001), "1e-05"},
      {FormatFloat(1.0 / 3), "0.3333333333333333"},
      {FormatFloat(5e-324), "5e-324"},
      {FormatFloat(1.7976931348623157e308), "1.7976931348623157e+308"},
      {FormatFloat(std::nan("")), "NaN"},
      {FormatFloat(std::numeric_limits<double>::infinity()), "+Inf"},
      {FormatFloat(-std::numeric_limits<double>::infinity()), "-Inf"},
  });
}

TEST(Text, FormatListAndValues) {
  ExpectAll({
      {FormatList(std::vector<std::string>{}), "[]"},
      {FormatList(std::vector<std::string>{"a", "b c"}), "[a b c]"},
      {FormatList(std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {FormatList(std::vector<double>{1000000, 0.5}), "[1e+06 0.5]"},
      {FormatList(std::vector<Error>{Error(), Error("bad")}), "[<nil> bad]"},
      {FormatError(Error()), "<nil>"},
      {FormatBool(true), "true"},
      {FormatBool(false), "false"},
  });
}

TEST(Text, FormatTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  auto at = std::chrono::system_clock::time_point(1700000000s);
  ExpectAll({
      {FormatTime(at), "2023-11-14 22:13:20 +0000 UTC"},
      {FormatTime(at + 500ms), "2023-11-14 22:13:20.5 +0000 UTC"},
      {FormatTime(at + 123456789ns), "2023-11-14 22:13:20.123456789 +0000 UTC"},
  });
}

TEST(Strings, FindFirstOfAnswersAsTheLibraryDoes) {
  struct Case {
    std::string_view s, chars;
    size_t want;
  };
  const Case cases[] = {
      {"/logs/_search?q=a#f", "?#", 13},
      {"/logs/_search#f?q", "?#", 13},
      {"/logs/_search", "?#", std::string_view::npos},
      {"", "?#", std::string_view::npos},
      {"abc", "", std::string_view::npos},
      {"elasticsearch-py/7.17.6 (Python)", "/ (", 16},
      {"curl (x)", "/ (", 4},
      {"?", "?#", 0},
      {"ab#", "?#", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(FindFirstOf(c.s, c.chars), c.want);
    EXPECT_EQ(FindFirstOf(c.s, c.chars), c.s.find_first_of(c.chars));
  }
}
