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
