/*
 * Checks the Go-compatible text routines against fixed expected texts: duration formatting and
 * parsing, string and rune quoting, float formatting and UTF-8 decoding. Most tests are tables
 * whose rows pair an input with the exact text wanted, and a loop reports the failing input. The
 * fixed-notation float test instead derives its expectation from the shortest 'e' text of the same
 * value, so two formatting paths are checked against each other over a large seeded random set.
 */
#include "platform/gofmt/strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/gofmt/gofmt.h"

namespace zr::platform::gofmt {
namespace {

using namespace std::chrono_literals;

// Values under a second take the largest unit that fits, with a fraction, while larger ones
// combine h, m and s; the last two rows check the int64 extremes, including the negative one whose
// magnitude is one past int64's maximum.
TEST(Duration, FormatsLikeGo) {
  const std::pair<Duration, const char*> cases[] = {
      {0s, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1µs"},
      {2200us, "2.2ms"},
      {3300ms, "3.3s"},
      {-4500ms, "-4.5s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {Duration(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want);
}

// Accepted forms include a sign, a fraction with no integer digits or none after the point, and
// three spellings of micro; "0" is the only unitless input here, and the two ns rows sit exactly
// on the int64 bounds.
TEST(Duration, ParsesLikeGo) {
  const std::pair<const char*, Duration> ok[] = {
      {"0", 0s},
      {"5s", 5s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"1.5h", 90min},
      {"1h2m3.5s", 1h + 2min + 3500ms},
      {".5s", 500ms},
      {"1.s", 1s},
      {"100µs", 100us},
      {"100μs", 100us},
      {"100us", 100us},
      {"3ns", 3ns},
      {"0.3333333333333333333h", 1200s},
      {"9223372036854775807ns", Duration(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", Duration(std::numeric_limits<int64_t>::min())},
  };
  for (const auto& [text, want] : ok) {
    auto d = ParseDuration(text);
    // ASSERT ends the loop on a failed parse, so *d is never read from an error result; the
    // message carries the parser's error text.
    ASSERT_TRUE(d) << text << ": " << d.error().Text();
    EXPECT_EQ(*d, want) << text;
  }
  // One nanosecond past the int64 maximum, or 3000000h (about 1.08e19 ns), must be rejected as
  // invalid; an invalid byte is shown escaped as \xff in both the unit and the whole input.
  const std::pair<const char*, const char*> bad[] = {
      {"", "time: invalid duration \"\""},
      {"x", "time: invalid duration \"x\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"1", "time: missing unit in duration \"1\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"1\xffs", "time: unknown unit \"\\xffs\" in duration \"1\\xffs\""},
  };
  for (const auto& [text, want] : bad) {
    auto d = ParseDuration(text);
    ASSERT_FALSE(d) << text;
    EXPECT_EQ(d.error().Text(), want);
  }
}

TEST(Quote, EscapesLikeGo) {
  const std::pair<std::string_view, const char*> cases[] = {
      {"abc", "\"abc\""},
      {"\a\b\f\n\r\t\v\"\\", "\"\\a\\b\\f\\n\\r\\t\\v\\\"\\\\\""},
      {std::string_view("\x00\x7f", 2), "\"\\x00\\x7f\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"héllo ☺", "\"héllo ☺\""},
      {"\u00a0\u00ad\u2028", "\"\\u00a0\\u00ad\\u2028\""},
      {"\U000e0001", "\"\\U000e0001\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // an encoded surrogate is invalid UTF-8
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(Quote(s), want);
  // QuoteToASCII escapes every non-ASCII rune even when printable, and QuoteRune turns a value
  // past kMaxRune into U+FFFD; CanBackquote allows a tab but not a backquote.
  EXPECT_EQ(QuoteToASCII("héllo☺"), "\"h\\u00e9llo\\u263a\"");
  EXPECT_EQ(QuoteRune('\''), "'\\''");
  EXPECT_EQ(QuoteRune(0x110000), "'�'");
  EXPECT_TRUE(CanBackquote("a b\tc"));
  EXPECT_FALSE(CanBackquote("a`b"));
}

// Shortest 'g' switches to exponent form at a decimal exponent of 6 or more (1234567 has 6, 123456
// has 5) or below -4; with precision 3, 1234 has exponent 3 and goes to e form while 100, exponent
// 2, stays fixed. 2.5 at 'f' precision 0 expects 2, the even neighbour of an exact half.
TEST(FormatFloat, MatchesGo) {
  struct C {
    double f;
    char fmt;
    int prec;
    int bits;
    const char* want;
  };
  const C cases[] = {
      {1, 'g', -1, 64, "1"},
      {0.1, 'g', -1, 64, "0.1"},
      {1e21, 'g', -1, 64, "1e+21"},
      {123456, 'g', -1, 64, "123456"},
      {1234567, 'g', -1, 64, "1.234567e+06"},
      {0.1, 'g', -1, 32, "0.1"},
      {0.1, 'e', -1, 64, "1e-01"},
      {1e21, 'f', -1, 64, "1000000000000000000000"},
      {2.5, 'f', 0, 64, "2"},
      {0.000123, 'g', 2, 64, "0.00012"},
      {100, 'g', 3, 64, "100"},
      {1234, 'g', 3, 64, "1.23e+03"},
      {5e-324, 'g', -1, 64, "5e-324"},
      {1.7976931348623157e308, 'g', -1, 64, "1.7976931348623157e+308"},
      {0, 'e', 3, 64, "0.000e+00"},
      {0, 'g', -1, 64, "0"},
  };
  for (const auto& c : cases) {
    // The message names value, format and precision, since one table row alone doesn't identify a
    // failure.
    EXPECT_EQ(FormatFloat(c.f, c.fmt, c.prec, c.bits), c.want) << c.f << " " << c.fmt << c.prec;
  }
}

// The shortest 'f' text, which takes a quick path for short decimals, against the shortest digits
// of 'e' laid out in fixed notation: integers, quarters, cents, thousandths and ten-thousandths up
// to and past the quick path's bound, random bit patterns, and their negatives.
TEST(FormatFloat, ShortestFixedEqualsShortestDigits) {
  // Rebuilds fixed notation from the shortest 'e' text: strip the sign and point, drop trailing
  // zeros, then put the point after exponent+1 digits. "1.25e-03" gives digits 125 and point -2,
  // so "0.00125"; "1.5e+02" gives 15 with point 3, padded to "150".
  auto fixedFromE = [](double v) {
    const std::string e = FormatFloat(v, 'e', -1, 64);
    std::string sign, digits;
    size_t i = 0;
    if (e[0] == '-') {
      sign = "-";
      i = 1;
    }
    for (; e[i] != 'e'; i++)
      if (e[i] != '.') digits += e[i];
    const int exp = std::stoi(e.substr(i + 1));
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    // Zero is the only value reduced to the digit "0"; keeping the sign means -0 expects "-0".
    if (digits == "0") return sign + "0";
    const int point = exp + 1;  // digits before the decimal point
    if (point <= 0) return sign + "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    if (static_cast<size_t>(point) >= digits.size()) return sign + digits + std::string(point - digits.size(), '0');
    return sign + digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  };
  // A fixed seed makes every run test the same values.
  std::mt19937_64 rng(42);
  // Hand-picked edges: 2^49 and its neighbours, 2^49 divided by 10000, a value past 2^53 where
  // doubles are 2 apart, and 1e15.
  std::vector<double> values = {0, 1, 0.1, 0.25, 1e-4, 5e-5, 0x1p49, 0x1p49 - 1, 0x1p49 / 10000, 0x1p53 + 2, 1e15};
  for (int i = 0; i < 200000; i++) {
    const uint64_t r = rng();
    const double scale[] = {1, 4, 100, 1000, 10000, 3, 1e5};
    // Three values per round: a random integer shifted right by 0 to 39 bits and divided by one of
    // seven scales in turn; a random bit pattern if finite; and a value below 10000 with four
    // decimals, shifted by 0, 0.00005 or 0.0001 to reach a fifth decimal.
    values.push_back(static_cast<double>(r >> (r % 40)) / scale[i % 7]);
    double bits = 0;
    const uint64_t b = rng();
    std::memcpy(&bits, &b, 8);
    // NaN and infinities are left out because their text has no exponent for fixedFromE to split.
    if (std::isfinite(bits)) values.push_back(bits);
    values.push_back(static_cast<double>(r % 100000000) / 10000 + 0.00005 * static_cast<double>(i % 3));
  }
  for (const double v : values) {
    // ASSERT stops at the first mismatch, and hexfloat prints the failing value's exact bits.
    ASSERT_EQ(FormatFloat(v, 'f', -1, 64), fixedFromE(v)) << std::hexfloat << v;
    ASSERT_EQ(FormatFloat(-v, 'f', -1, 64), fixedFromE(-v)) << std::hexfloat << -v;
  }
}

// An overlong or truncated sequence decodes as U+FFFD with size 1, and RuneCount counts each such
// byte as one rune, so h, \xff, é and ☺ make 4.
TEST(Utf8, DecodesAndCounts) {
  EXPECT_EQ(DecodeRune("é").rune, U'é');
  EXPECT_EQ(DecodeRune("é").size, 2u);
  EXPECT_EQ(DecodeRune("\xc0\x80").rune, kRuneError);  // overlong
  EXPECT_EQ(DecodeRune("\xe2\x98").size, 1u);          // truncated
  EXPECT_EQ(RuneCount("h\xffé☺"), 4u);
}

}  // namespace
}  // namespace zr::platform::gofmt
