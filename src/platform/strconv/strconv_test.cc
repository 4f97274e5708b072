/*
 * Checks the parsers against tables of texts paired with an expected value or refusal, covering
 * base prefixes, underscores, 32- and 64-bit range edges, hexadecimal floats, underflow, overflow
 * and the boolean spellings.
 */
#include "platform/strconv/strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace zr::platform::strconv {
namespace {

using std::nullopt;
constexpr auto kSyn = NumError::kSyntax;
constexpr auto kRng = NumError::kRange;

// Expected results were taken from Go 1.19's strconv for the same texts.
struct IntCase {
  std::string text;
  int bits;
  std::optional<int64_t> want;
  // Rows that end at nullopt leave err at kSyn, so a bare nullopt expects a syntax refusal and
  // range refusals must name kRng.
  NumError err = kSyn;
};

// In base 0 a lone leading 0 means octal, so "017" is 15 and "08" is refused as syntax;
// -2147483648 fits 32 bits while 2147483648 is a range error.
TEST(ParseInt, Base0LikeGo) {
  const IntCase cases[] = {
      {"1_000", 64, 1000},
      {"0x1F", 64, 31},
      {"0X1f", 64, 31},
      {"0o17", 64, 15},
      {"017", 64, 15},
      {"0b101", 64, 5},
      {"-0x10", 64, -16},
      {"+5", 64, 5},
      {"0", 64, 0},
      {"-0", 64, 0},
      {"0x_1", 64, 1},
      {"-9223372036854775808", 64, std::numeric_limits<int64_t>::min()},
      {"9223372036854775807", 64, std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", 64, nullopt, kRng},
      {"-9223372036854775809", 64, nullopt, kRng},
      {"99999999999999999999", 64, nullopt, kRng},
      {"2147483648", 32, nullopt, kRng},
      {"-2147483648", 32, -2147483648LL},
      {"1__0", 64, nullopt},
      {"_1", 64, nullopt},
      {"1_", 64, nullopt},
      {"", 64, nullopt},
      {"08", 64, nullopt},
      {"-", 64, nullopt},
      {"0x", 64, nullopt},
      {"12a", 64, nullopt},
      {" 1", 64, nullopt},
      {"abc", 64, nullopt},
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.text, 0, c.bits);
    if (c.want) {
      // ASSERT ends the test at the first row whose result kind is wrong, so the dereference and
      // error() below never see the other kind.
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.err) << c.text;
    }
  }
}

TEST(ParseUint, RefusesSignsAndOverflow) {
  EXPECT_EQ(*ParseUint("18446744073709551615", 0, 64), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ParseUint("18446744073709551616", 0, 64).error(), kRng);
  EXPECT_EQ(ParseUint("-1", 0, 64).error(), kSyn);
  EXPECT_EQ(ParseUint("+1", 0, 64).error(), kSyn);
  EXPECT_EQ(ParseUint("4294967296", 0, 32).error(), kRng);
  EXPECT_EQ(*ParseUint("ff", 16, 64), 255u);
  EXPECT_EQ(ParseUint("1_0", 10, 64).error(), kSyn);  // underscores only with base 0
}

struct FloatCase {
  std::string text;
  std::optional<double> want;
  NumError err = kSyn;
};

// Underflow is no error: 1e-400 and 2e-324 round to zero, while 4.9e-324 rounds to the smallest
// subnormal, written 5e-324; a hexadecimal mantissa needs its p exponent, so "0x1.8" is refused.
TEST(ParseFloat, LikeGo) {
  const double inf = std::numeric_limits<double>::infinity();
  const FloatCase cases[] = {
      {"2.5", 2.5},
      {"1e6", 1e6},
      {"1_000.5", 1000.5},
      {".5", 0.5},
      {"5.", 5},
      {"-0.25", -0.25},
      {"0x1p-2", 0.25},
      {"0x_1p0", 1},
      {"0x1.8p1", 3},
      {"inf", inf},
      {"+inf", inf},
      {"-Infinity", -inf},
      {"1e-400", 0},
      {"2e-324", 0},
      {"4.9e-324", 5e-324},
      {"1e400", nullopt, kRng},
      {"-1e400", nullopt, kRng},
      {"0x1.8", nullopt},
      {"0x1p", nullopt},
      {"1e", nullopt},
      {"1_e5", nullopt},
      {"infin", nullopt},
      {"-nan", nullopt},
      {"", nullopt},
      {".", nullopt},
      {"1.2.3", nullopt},
      {"1e5x", nullopt},
      {"0x", nullopt},
  };
  for (const auto& c : cases) {
    auto r = ParseFloat(c.text);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.err) << c.text;
    }
  }
  // NaN never equals itself and -0 equals 0, so these cannot be table rows and are checked with
  // isnan and signbit instead.
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN")));
  EXPECT_TRUE(std::isnan(*ParseFloat("nan")));
  EXPECT_TRUE(std::signbit(*ParseFloat("-0")));
}

TEST(ParseBool, Spellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  // There is no trimming and no case folding beyond the listed spellings, so " true" and "tRUE"
  // are both refused.
  for (const char* bad : {"", "yes", "tRUE", "2", " true"}) EXPECT_FALSE(ParseBool(bad).has_value()) << bad;
}

}  // namespace
}  // namespace zr::platform::strconv
