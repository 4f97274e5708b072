#include "agents/proto/pgsql/text.h"

#include <gtest/gtest.h>

#include <string>

namespace zr::agents::proto::pgsql {
namespace {

std::string Compact(std::string s) {
  std::span<uint8_t> b(reinterpret_cast<uint8_t*>(s.data()), s.size());
  s.resize(removeComments(b));
  return s;
}

TEST(RemoveComments, Table) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"EXECUTE  foo", "execute foo"},
      {"/* x */ EXECUTE foo(1, 2)", "execute foo(1, 2)"},
      {"select 1 -- comment\nfrom t", "select 1 from t"},
      {"select 1 --no blank", "select 1 --no blank"},
      {"a/*unclosed", "a"},
      {"  x  \t\n ", "x"},
      {"", ""},
      {"-- ", ""},
      {"/", "/"},
      {"DEALLOCATE \"Q\"", "deallocate \"q\""},
      {"caf\xc3\x89", "caf\xc3\x89"},
  };
  for (const auto& c : cases) EXPECT_EQ(Compact(c.in), c.want) << c.in;
}

TEST(NormalizeName, Table) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"  MyStmt \t", "mystmt"},
      {"", ""},
      {"S_1", "s_1"},
      {"\xc2\xa0\xc3\x89t\xc3\xa9\xe2\x80\x83", "\xc3\xa9t\xc3\xa9"},  // NBSP, Été, EM SPACE
      {"A\xff", "a\xef\xbf\xbd"},
      {"X\xc3\x89Y", "x\xc3\xa9y"},  // non-ASCII between ASCII ends: still lower-cased as runes
      // Longer than a short string holds in place, as drivers' cursor and statement names are.
      {"__asyncpg_Portal_1__", "__asyncpg_portal_1__"},
      {"  __AsyncPG_Portal_1__ ", "__asyncpg_portal_1__"},
      {"lrupsc_1_0123456789ABCDEF0123456789abcdef", "lrupsc_1_0123456789abcdef0123456789abcdef"},
      // Normal already, or next to it: the letters' neighbours, a blank or a high byte at one end.
      {"s_1", "s_1"},
      {"@Z[`z{", "@z[`z{"},
      {"s_1\x0b", "s_1"},
      {"\rs_1", "s_1"},
      {"s\xc3\xa9", "s\xc3\xa9"},
      {"\xc3\x89", "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeName(c.in), c.want) << c.in;
    // Into a buffer that held a longer name before.
    std::string out = "a previous name longer than any of these";
    normalizeNameInto(c.in, out);
    EXPECT_EQ(out, c.want) << c.in;
    std::string buf = "a previous name longer than any of these";
    EXPECT_EQ(normalizedName(c.in, buf), c.want) << c.in;
  }
}

TEST(EscapeControl, EscapesControlsAndBackslash) {
  EXPECT_EQ(escapeControl("a\nb\x1b[31m\\"), "a\\x0ab\\x1b[31m\\\\");
  EXPECT_EQ(escapeControl("plain text"), "plain text");
}

TEST(DecodeRune, GoRules) {
  struct {
    std::string in;
    char32_t r;
    size_t w;
  } cases[] = {
      {"a", 'a', 1},
      {"\xc3\xa9", 0xe9, 2},
      {"\xc0\x80", kRuneError, 1},          // overlong
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xe2\x82", kRuneError, 1},          // truncated
      {"\xef\xbf\xbd", kRuneError, 3},      // U+FFFD itself
      {"\xf0\x9f\x98\x80", 0x1f600, 4},
  };
  for (const auto& c : cases) {
    char32_t r;
    EXPECT_EQ(decodeRune(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size(), r), c.w);
    EXPECT_EQ(r, c.r);
  }
}

}  // namespace
}  // namespace zr::agents::proto::pgsql
