/*
 * Table tests of NewGeneric's parsing and errors, and of Padded and Compare on parsed versions.
 */
#include "core/version/version.h"

#include <gtest/gtest.h>

#include <vector>

namespace zr::core::version {
namespace {

TEST(VersionTest, NewGeneric) {
  struct Case {
    std::string text, want, err;
  };
  // Each case gives the text, the expected String() on success and the expected error text
  // otherwise; the error quotes only the leading digits-and-dots, so "abc" quotes nothing while
  // "5..1" quotes all of it.
  const std::vector<Case> cases = {
      {"4.15.0-1052-aws", "4.15.0", ""},
      {"5.4", "5.4.0", ""},
      {"6", "6.0.0", ""},
      {"3.10.0.1160.el7", "3.10.0", ""},
      {"0.0.9999", "0.0.9999", ""},
      {"007.08.0", "7.8.0", ""},
      {"abc", "", "invalid version string ''"},
      {"", "", "invalid version string ''"},
      {"10000.1", "", "invalid version string '10000.1'"},
      {"5..1", "", "invalid version string '5..1'"},
      {"5.", "", "invalid version string '5.'"},
      {".5", "", "invalid version string '.5'"},
      {"99999999999999999999.1", "", "invalid version string '99999999999999999999.1'"},
  };
  for (const auto& c : cases) {
    const auto v = NewGeneric(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().Text();
      EXPECT_EQ(v->String(), c.want);
    } else {
      ASSERT_FALSE(v.has_value()) << c.text;
      EXPECT_EQ(v.error().Text(), c.err);
    }
  }
}

TEST(VersionTest, PaddedAndCompare) {
  const auto v = *NewGeneric("4.15.0");
  EXPECT_EQ(v.Padded(), "0004.0015.0000");
  EXPECT_EQ(v.Padded(-3), "0004.0015.0000");
  EXPECT_EQ(v.Padded(2), "04.15.00");
  // A width smaller than a part neither pads nor cuts it: 15 stays 15 at width 1.
  EXPECT_EQ(v.Padded(1), "4.15.0");

  struct Case {
    std::string a, b;
    int want;
  };
  // Parts compare as numbers, not as text, so 10.0 is above 9.9999.9999, and anything after the
  // third part plays no part.
  const std::vector<Case> cases = {
      {"4.15.0", "4.9.0", 1},     {"4.9.0", "4.15.0", -1},       {"5.4", "5.4.0", 0},
      {"10.0", "9.9999.9999", 1}, {"3.10.0-1160", "3.10.1", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(Compare(*NewGeneric(c.a), *NewGeneric(c.b)), c.want) << c.a << " " << c.b;
}

}  // namespace
}  // namespace zr::core::version
