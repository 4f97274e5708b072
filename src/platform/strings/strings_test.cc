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

}  // namespace
}  // namespace zr::platform::strings
