#include "platform/gofmt/strconv.h"

#include <gtest/gtest.h>

#include "platform/gofmt/gofmt.h"

namespace zr::platform::gofmt {
namespace {

using namespace std::chrono_literals;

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
    ASSERT_TRUE(d) << text << ": " << d.error().Text();
    EXPECT_EQ(*d, want) << text;
  }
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
  EXPECT_EQ(QuoteToASCII("héllo☺"), "\"h\\u00e9llo\\u263a\"");
  EXPECT_EQ(QuoteRune('\''), "'\\''");
  EXPECT_EQ(QuoteRune(0x110000), "'�'");
  EXPECT_TRUE(CanBackquote("a b\tc"));
  EXPECT_FALSE(CanBackquote("a`b"));
}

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
    EXPECT_EQ(FormatFloat(c.f, c.fmt, c.prec, c.bits), c.want) << c.f << " " << c.fmt << c.prec;
  }
}

TEST(Utf8, DecodesAndCounts) {
  EXPECT_EQ(DecodeRune("é").rune, U'é');
  EXPECT_EQ(DecodeRune("é").size, 2u);
  EXPECT_EQ(DecodeRune("\xc0\x80").rune, kRuneError);  // overlong
  EXPECT_EQ(DecodeRune("\xe2\x98").size, 1u);          // truncated
  EXPECT_EQ(RuneCount("h\xffé☺"), 4u);
}

}  // namespace
}  // namespace zr::platform::gofmt
