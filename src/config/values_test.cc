/*
 * Table tests for the value types: StringSlice splitting and joining, StringChoose word matching
 * and integers, the panic on a bad map default, and Version's text.
 */
#include "config/values.h"

#include <gtest/gtest.h>

#include "platform/panic.h"

namespace zr::config {
namespace {

TEST(StringSlice, SetAndString) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {",a,,b,", {"a", "b"}, ""},    {"a, b", {"a", " b"}, ""},    {"one", {"one"}, ""},
      {",", {"keep"}, "empty list"}, {"", {"keep"}, "empty list"}, {",,,", {"keep"}, "empty list"},
  };
  for (const auto& c : cases) {
    // Each case starts from {"keep"}, so the error rows show that a refused text leaves the list
    // as it was.
    StringSlice s{"keep"};
    auto st = s.Set(c.text);
    if (c.err.empty()) {
      EXPECT_TRUE(st.has_value()) << c.text;
    } else {
      ASSERT_FALSE(st.has_value()) << c.text;
      EXPECT_EQ(st.error().Text(), c.err);
    }
    EXPECT_EQ(s.Values(), c.want) << c.text;
  }
  // Joining uses a bare comma, so the blank kept in " b" comes back as written.
  EXPECT_EQ((StringSlice{"a", " b", "c"}).String(), "a, b,c");
  EXPECT_EQ(StringSlice().String(), "");
}

TEST(StringChoose, Words) {
  StringChoose ipv6 = NewStringChoose("auto", {"false", "true"});
  EXPECT_EQ(ipv6.String(), "auto");
  auto st = ipv6.Set("yes");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "value not allowed");
  EXPECT_TRUE(ipv6.Is("auto"));
  ASSERT_TRUE(ipv6.Set("true").has_value());
  EXPECT_TRUE(ipv6.Is("true"));
  // NewStringChoose maps every word to 0, so Int tells nothing about the choice.
  EXPECT_EQ(ipv6.Int(), 0);

  StringChoose tags = NewStringChooseMap({{"no", 0}, {"name", 0x400}, {"value", 0x800}, {"both", 0xC00}}, "no");
  EXPECT_EQ(tags.Int(), 0);
  ASSERT_TRUE(tags.Set("both").has_value());
  EXPECT_EQ(tags.Int(), 0xC00);
  // Matching is case-sensitive, and the failed Set keeps "both".
  EXPECT_FALSE(tags.Set("Both").has_value());  // words are exact
  EXPECT_EQ(tags.String(), "both");
}

TEST(StringChoose, BadDefaultPanics) {
  // Panic is thrown as an exception, so the test catches it to check the text.
  try {
    NewStringChooseMap({{"false", 0}, {"always", 0x20}}, "sometimes");
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.Text(), "Invalid StringChoose map default option [sometimes]");
  }
}

TEST(Version, TextIsItself) {
  Version v = "1.8.429";
  EXPECT_EQ(v.String(), "1.8.429");
}

}  // namespace
}  // namespace zr::config
