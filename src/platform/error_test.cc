/*
 * Checks that Result carries either a value or an error text, and that an error copied into a
 * Status leaves it without a value.
 */
#include "platform/error.h"

#include <gtest/gtest.h>

namespace zr {
namespace {

Result<int> Half(int x) {
  if (x % 2) return Err("odd: " + std::to_string(x));
  return x / 2;
}

TEST(Result, CarriesValueOrErrorText) {
  auto ok = Half(4);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 2);
  auto bad = Half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "odd: 3");
  Status s = Err(bad.error());
  EXPECT_FALSE(s.has_value());
}

}  // namespace
}  // namespace zr
