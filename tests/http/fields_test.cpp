// Field names compared without regard to case, at every length and with a difference at every
// place: word-wise comparison must answer as a byte by byte one does.
#include "http/fields.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>

namespace qz::http {
namespace {

bool bytewise(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  return true;
}

TEST(FieldsTest, EqualsNoCaseAtEveryLengthAndPlace) {
  const std::string name = "Content-Length-And-Some-More";
  // A letter in the other case, another letter, and the pairs that differ in the case bit alone.
  const std::pair<char, char> changes[] = {{'x', 'X'}, {'x', 'y'}, {'@', '`'}, {'[', '{'}, {'-', '\r'}, {'a', '\0'}};
  for (size_t n = 0; n <= name.size(); ++n) {
    const std::string a = name.substr(0, n);
    std::string upper = a;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(EqualsNoCase(a, upper));
    if (n > 0) {
      EXPECT_FALSE(EqualsNoCase(a, a.substr(0, n - 1)));
    }
    for (size_t at = 0; at < n; ++at) {
      for (auto [from, to] : changes) {
        std::string x = a, y = a;
        x[at] = from;
        y[at] = to;
        SCOPED_TRACE(x + " / " + y);
        EXPECT_EQ(EqualsNoCase(x, y), bytewise(x, y));
        EXPECT_EQ(EqualsNoCase(y, x), bytewise(x, y));
      }
    }
  }
  EXPECT_TRUE(EqualsNoCase("CONTENT-LENGTH", "content-length"));
  EXPECT_FALSE(EqualsNoCase("content-lengtH!", "content-length"));
  EXPECT_FALSE(EqualsNoCase("content-lengti", "content-length"));
}

TEST(FieldsTest, FieldSetNamesItsNamesInAnyCaseAndNoOthers) {
  const std::string longName(70, 'l');
  FieldSet set{"user-agent", "x-opaque-id", longName};
  for (const std::string& name :
       {std::string("user-agent"), std::string("USER-AGENT"), std::string("X-Opaque-ID"), longName})
    EXPECT_TRUE(set.contains(name)) << name;
  // Of the same lengths, and names long enough to share the length of the longest.
  for (const std::string& name :
       {std::string(), std::string("connection"), std::string("user-agenu"), std::string("x-opaque-ie"),
        longName.substr(1), std::string(71, 'l'), std::string(63, 'l')})
    EXPECT_FALSE(set.contains(name)) << name;
  EXPECT_FALSE(FieldSet().contains("host"));
  // Past its room the set names every field rather than leave one out.
  FieldSet full;
  for (std::string_view name : {"a", "bb", "ccc", "dddd", "eeeee", "ffffff", "ggggggg", "hhhhhhhh"}) full.add(name);
  EXPECT_TRUE(full.contains("hhhhhhhh"));
  EXPECT_FALSE(full.contains("host"));
  full.add("iiiiiiiii");
  EXPECT_TRUE(full.contains("iiiiiiiii"));
  EXPECT_TRUE(full.contains("host"));
}

}  // namespace
}  // namespace qz::http
