// The golden table rendered by Go itself (tests/tools/gofmt-golden), replayed through our code.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/gofmt/gofmt.h"
#include "platform/gofmt/strconv.h"

namespace zr::platform::gofmt {
namespace {

// The Go side's point type.
struct Point {
  int x = 0;
  int y = 0;
  // Gives %v the same (x,y) text that the golden rows expect for this type.
  std::string String() const { return Sprintf("(%d,%d)", x, y); }
};

// A literal's whole text, NULs included.
#define SV(s) std::string_view(s, sizeof(s) - 1)

// run is a captureless lambda stored as a function pointer, which lets the row table be a plain
// const array.
struct Rendered {
  std::string_view want;
  const char* call;  // what was rendered, for failure messages
  std::string (*run)();
};

// Every table includes the whole file and keeps only its own rows.
#define GOLDEN_NONE(...)
// Every row macro expands to nothing by default. Before each include, only one macro is redefined
// to emit an initializer and is then reset, so the shared file yields a different table each time.
#define GOLDEN_DURATION GOLDEN_NONE
#define GOLDEN_PARSE GOLDEN_NONE
#define GOLDEN_FLOAT GOLDEN_NONE
#define GOLDEN_QUOTE GOLDEN_NONE

// __VA_OPT__ adds the comma only when arguments follow the format, so rows that pass just a format
// still compile.
#define GOLDEN_SPRINTF(want, format, ...) \
  {SV(want), "Sprintf(" #format ", " #__VA_ARGS__ ")", [] { return Sprintf(format __VA_OPT__(, ) __VA_ARGS__); }},
#define GOLDEN_SPRINT(want, ...) {SV(want), "Sprint(" #__VA_ARGS__ ")", [] { return Sprint(__VA_ARGS__); }},
#define GOLDEN_SPRINTLN(want, ...) {SV(want), "Sprintln(" #__VA_ARGS__ ")", [] { return Sprintln(__VA_ARGS__); }},
const Rendered kPrinted[] = {
#include "platform/gofmt/golden_test.inc"
};
#undef GOLDEN_SPRINTF
#undef GOLDEN_SPRINT
#undef GOLDEN_SPRINTLN
#define GOLDEN_SPRINTF GOLDEN_NONE
#define GOLDEN_SPRINT GOLDEN_NONE
#define GOLDEN_SPRINTLN GOLDEN_NONE

TEST(Golden, PrintfFamily) {
  for (const auto& c : kPrinted) EXPECT_EQ(c.run(), c.want) << c.call;
}

struct DurationText {
  int64_t ns;
  const char* text;
};
#undef GOLDEN_DURATION
#define GOLDEN_DURATION(ns, text) {ns, text},
const DurationText kDurations[] = {
#include "platform/gofmt/golden_test.inc"
};
#undef GOLDEN_DURATION
#define GOLDEN_DURATION GOLDEN_NONE

TEST(Golden, FormatDuration) {
  // Rows hold raw nanosecond counts, which are turned into a Duration before formatting.
  for (const auto& c : kDurations) EXPECT_EQ(FormatDuration(Duration(c.ns)), c.text) << c.ns;
}

struct Parsed {
  std::string_view text;
  int64_t ns;
  const char* error;
};
#undef GOLDEN_PARSE
#define GOLDEN_PARSE(text, ns, error) {text, ns, error},
const Parsed kParsed[] = {
#include "platform/gofmt/golden_test.inc"
};
#undef GOLDEN_PARSE
#define GOLDEN_PARSE GOLDEN_NONE

TEST(Golden, ParseDuration) {
  for (const auto& c : kParsed) {
    auto d = ParseDuration(c.text);
    // A non-empty error text means the parse must fail with exactly that message. Otherwise it
    // must succeed with the given count.
    if (*c.error != '\0') {
      ASSERT_FALSE(d) << c.text;
      EXPECT_EQ(d.error().Text(), c.error);
    } else {
      // The streamed d.error() is evaluated only when the assertion fails, so it is not read from
      // a successful result.
      ASSERT_TRUE(d) << c.text << ": " << d.error().Text();
      EXPECT_EQ(d->count(), c.ns) << c.text;
    }
  }
}

struct FloatText {
  double f;
  char fmt;
  int prec;
  int bits;
  const char* want;
};
#undef GOLDEN_FLOAT
#define GOLDEN_FLOAT(f, fmt, prec, bits, want) {f, fmt, prec, bits, want},
const FloatText kFloats[] = {
#include "platform/gofmt/golden_test.inc"
};
#undef GOLDEN_FLOAT
#define GOLDEN_FLOAT GOLDEN_NONE

TEST(Golden, FormatFloat) {
  for (const auto& c : kFloats) {
    // bits is passed straight to FormatFloat, where 32 rounds the value to float32 first.
    EXPECT_EQ(FormatFloat(c.f, c.fmt, c.prec, c.bits), c.want) << c.f << " " << c.fmt << " " << c.prec << " " << c.bits;
  }
}

struct Quoted {
  std::string_view text;
  std::string_view quote;
  std::string_view ascii;
};
#undef GOLDEN_QUOTE
// The expected quoted texts go through SV so that embedded NULs survive into the string_view.
#define GOLDEN_QUOTE(text, quote, ascii) {text, SV(quote), SV(ascii)},
const Quoted kQuoted[] = {
#include "platform/gofmt/golden_test.inc"
};
#undef GOLDEN_QUOTE

TEST(Golden, Quote) {
  for (const auto& c : kQuoted) {
    // Each row checks both quoting modes: plain quoting keeps printable non-ASCII runes, and
    // ASCII-only quoting escapes them.
    EXPECT_EQ(Quote(c.text), c.quote);
    EXPECT_EQ(QuoteToASCII(c.text), c.ascii);
  }
}

}  // namespace
}  // namespace zr::platform::gofmt
