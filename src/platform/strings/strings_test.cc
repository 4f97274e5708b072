#include "platform/strings/strings.h"

#include <gtest/gtest.h>

namespace zr::platform::strings {
namespace {

TEST(Strings, SplitAndJoin) {
  const struct {
    std::string_view in, sep;
    std::vector<std::string_view> pieces;
  } cases[] = {
      {"a,b,,c", ",", {"a", "b", "", "c"}},     {"", ",", {""}}, {"abc", ",", {"abc"}}, {",", ",", {"", ""}},
      {"ns@(a)@(b)", "@(", {"ns", "a)", "b)"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Split(c.in, c.sep), c.pieces) << c.in;
    EXPECT_EQ(Join(Split(c.in, c.sep), c.sep), c.in);
  }
  EXPECT_EQ(Join(std::vector<std::string>{}, ","), "");
  EXPECT_EQ(Join(std::vector<std::string>{"x", "y"}, " | "), "x | y");
}

// As Go's strings.TrimSpace gives them (checked with Go 1.19): Unicode white space at both ends,
// nothing else, and bytes that are not UTF-8 stay.
TEST(Strings, TrimSpaceLikeGo) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\u0085a\u00a0", "a"},
      {"\u1680\u2000\u200a x \u2028\u2029\u202f\u205f\u3000", "x"},
      {"\u200b x \ufeff", "\u200b x \ufeff"},  // zero width, not White_Space
      {"\u180e", "\u180e"},
      {"a\x85", "a\x85"},  // a lone continuation byte, not U+0085
      {" \x85", "\x85"},
      {"\xc2", "\xc2"},
      {"\xe2\x80\x80\xe2\x80", "\xe2\x80"},
      {"\x80\xe2\x80\x80", "\x80"},
      {"\xf0\x9f\x98\x80 ", "\xf0\x9f\x98\x80"},
      {" sales db ", "sales db"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out) << c.in;
}

// The ASCII trims take exactly their bytes off the ends: the C locale's isspace set, or the given
// cutset, and never UTF-8 white space or a byte inside the text.
TEST(Strings, TrimASCII) {
  const struct {
    std::string_view in, cutset, out;
  } cases[] = {
      {"", kASCIISpace, ""},
      {" \t\n\v\f\r", kASCIISpace, ""},
      {"\r\n a b \v", kASCIISpace, "a b"},
      {"\u00a0a\u3000", kASCIISpace, "\u00a0a\u3000"},
      {"\v x \f", " \t\r", "\v x \f"},
      {"\t\r x y\r ", " \t\r", "x y"},
      {std::string_view("\0x\0", 3), kASCIISpace, std::string_view("\0x\0", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Trim(c.in, c.cutset), c.out) << c.in;
    if (c.cutset == kASCIISpace) {
      EXPECT_EQ(TrimASCIISpace(c.in), c.out) << c.in;
    }
  }
}

// Views find string keys without a temporary string.
TEST(Strings, LookupByView) {
  StringMap<int> m{{"alpha", 1}, {"beta", 2}};
  const std::string_view key = std::string_view("xbetax").substr(1, 4);
  ASSERT_NE(m.find(key), m.end());
  EXPECT_EQ(m.find(key)->second, 2);
  EXPECT_EQ(m.find(std::string_view("gamma")), m.end());
  const StringSet set{"uuid"};
  EXPECT_TRUE(set.contains(std::string_view("uuid")));
  EXPECT_FALSE(set.contains(std::string_view("uui")));
}

}  // namespace
}  // namespace zr::platform::strings
