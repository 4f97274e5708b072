/*
 * Unit tests for the digest scanners and the helpers around them. They cover the byte classes, the
 * run, number and literal scanners, and GetVerb on both its short-load and fallback paths. They
 * also cover name copying through copyObjectName under a settings fixture, and Unicode
 * lower-casing and folding. Most tests are tables run under SCOPED_TRACE, so a failure names its
 * input. The ObjectName tests change the fixture's settings inside each test before calling Copy.
 */
#include "core/digest/scan.h"

#include <gtest/gtest.h>

#include <string>

#include "core/digest/classes.h"
#include "core/digest/pass.h"
#include "core/digest/settings.h"
#include "core/digest/testing_settings.h"
#include "core/digest/unicode.h"

namespace zr::core::digest {
namespace {

// Views a test string as the unsigned bytes the scanners take; the pointer is valid only while s
// lives.
const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
int64_t N(const std::string& s) { return static_cast<int64_t>(s.size()); }

// Every byte value from 0 to 255 is counted, so these fix the exact sizes of the blank and
// value-terminator classes; any change to a class must update them.
TEST(Classes, Members) {
  int ws = 0, term = 0;
  for (int b = 0; b < 256; ++b) {
    ws += isWS(static_cast<uint8_t>(b));
    term += isValueTerminator(static_cast<uint8_t>(b));
  }
  EXPECT_EQ(ws, 34);
  EXPECT_EQ(term, 75);
  // 0xC3 is not a word byte, so a multi-byte rune never extends a word.
  EXPECT_TRUE(isWS(0xA0));
  EXPECT_FALSE(isWordByte(0xC3));
  EXPECT_TRUE(isWordByte('_'));
  EXPECT_FALSE(isAlphanumeric('_'));
}

TEST(Scanners, Runs) {
  struct Case {
    // One signature fits each run scanner under test, so a single loop checks them all.
    int64_t (*fn)(const uint8_t*, int64_t);
    std::string in;
    int64_t want;
  } cases[] = {
      {skipWhitespace, " \t\n\xA0x", 4},
      {skipWhitespace, "", 0},
      {skipWhitespace, "x ", 0},
      {skipWhitespace, " ", 1},
      {skipWhitespace, " x ", 1},
      {skipWhitespace, "\xA0\n", 2},
      {skipWhitespace, std::string(40, ' ') + "x", 40},
      {skipNonwhitespace, "ab c", 2},
      {skipAlphanumeric, "aZ9_", 3},
      {skipDigitLiteral, "123a", 3},
      {skipHexLiteral, "09afAFg", 6},
      {skipWord, "a$b c", 3},
      {skipWord, "$1", 0},
      {skipWord, "a$1", 3},
      {skipHexLiteralSuffix, "x_ab?1", 4},
      {skipHexLiteralSuffix, "", 0},
  };
  // The skipWhitespace cases reach each branch of the inline test: no blank, one blank, and runs
  // of two or more handed on to skipWhitespaceRun.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.fn(U(c.in), N(c.in)), c.want);
  }
}

// hexLookahead needs letters from a to f and then a digit inside the given length.
TEST(Scanners, HexLookahead) {
  const std::pair<std::string, bool> cases[] = {
      {"ab1", true}, {"ag1", false}, {"1a", false}, {"", false}, {"abc", false}};
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(hexLookahead(U(in), N(in)), want);
  }
}

TEST(Scanners, WordPlus) {
  struct Case {
    std::string in, rewritten;
    WordPlus want;
  } cases[] = {
      {"Ab:1", "ab_1", {4, 3, 0}},      {"xyz", "xyz", {3, -1, -1}}, {"user_42", "user_42", {7, 5, 5}},
      {"cafe-x", "cafe-x", {4, -1, 0}}, {"", "", {0, -1, -1}},
  };
  // c is taken by value because skipWordPlus rewrites its bytes. "Ab:1" becomes "ab_1" with
  // firstDigit 3 and hexStart 0, since 'a', 'b', '_' and '1' never clear the run.
  for (auto c : cases) {
    SCOPED_TRACE(c.in);
    const WordPlus got = skipWordPlus(reinterpret_cast<uint8_t*>(c.in.data()), N(c.in));
    EXPECT_EQ(c.in, c.rewritten);
    EXPECT_EQ(got.length, c.want.length);
    EXPECT_EQ(got.firstDigit, c.want.firstDigit);
    EXPECT_EQ(got.hexStart, c.want.hexStart);
  }
}

// written is the output before the number, which decides the leading-dot cases. "1e5x" gives 0
// because a word byte follows the exponent.
TEST(Scanners, NumberLiteral) {
  struct Case {
    std::string in, written;
    int64_t want;
  } cases[] = {
      {"-12.5e+3", "", 8}, {"12ab", "", 0},  {"0x1F", "", 4}, {"0X1F", "", 0}, {"1e", "", 2},   {".5", "a ", 2},
      {".5", "a", 0},      {".5", "?", 0},   {"+", "", 0},    {"0x", "", 2},   {"0b12", "", 4}, {"0xZ", "", 0},
      {"1.", "", 2},       {"1.2.3", "", 3}, {"12)", "", 2},  {"1e5x", "", 0}, {"-", "", 0},    {".", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in + " after [" + c.written + "]");
    EXPECT_EQ(skipNumberLiteral(U(c.in), N(c.in), U(c.written), N(c.written)), c.want);
  }
}

// Each case sets the quote, alternative quote, doubling and backslash switches. "'abc" runs to the
// end (4), and "[a]b" with ']' as quote stops after the ']' at 3.
TEST(Scanners, StringLiteral) {
  struct Case {
    std::string in;
    uint8_t quote, alt;
    bool doubling, backslash;
    int64_t want;
  } cases[] = {
      {"'it''s'", '\'', 0, true, true, 7},    {"'it''s'", '\'', 0, false, true, 7},  // joined as adjacent literals
      {"'a\\'b'", '\'', 0, false, true, 6},   {"'a\\\\'", '\'', 0, false, true, 5},
      {"'a\\'b'", '\'', 0, true, false, 4},  // no backslash escapes: the quote after it closes
      {"'a' 'b' x", '\'', 0, false, true, 7}, {"'a' \"b\"", '\'', '"', false, true, 7},
      {"'a' \"b\"", '\'', 0, false, true, 3}, {"'abc", '\'', 0, false, true, 4},
      {"'", '\'', 0, false, true, 1},         {"''", '\'', 0, true, true, 2},
      {"'a' ", '\'', 0, false, true, 3},      {"[a]b", ']', 0, false, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(skipStringliteral(U(c.in), N(c.in), c.quote, c.alt, c.doubling, c.backslash), c.want);
  }
}

// Inputs of eight bytes or more go through shortVerb first, shorter ones only through verbOf.
// "Select ? from t" is empty because a capital never starts a verb. "(x" shows that any
// small-letter word after parentheses counts.
TEST(Scanners, GetVerb) {
  const std::pair<std::string, std::string> cases[] = {
      {"select ? from t", "select"},
      {"((select ?))", "select"},
      {"/*!40101 set names ? */ insert into t", "insert"},
      {"start_replication slot ?", "start_replication"},
      {"select1", "select"},
      {"_x", ""},
      {"? + ?", ""},
      {"insert\xC3", ""},
      {"", ""},
      {"((", ""},
      {"   ", ""},
      {"/*!", ""},
      {"/*!*/select", "select"},
      {"(x", "x"},
      {"select_", "select_"},
      // Eight bytes or more: the verb is measured from one load when it is shorter than that.
      {"select_a b", "select_a"},
      {"explain\xC3 x", ""},
      {"update\x7F set", ""},
      {"a{b@defgh", "a"},
      {"a`b@defgh", "a"},
      {"ab^d@fghi", "ab"},
      {"z_@ x from", "z_"},
      {"Select ? from t", ""},
      {"_abcdefgh", ""},
      // A verb of eight letters or more fills the load; bytes just outside the small letters end it.
      {"abcdefgh", "abcdefgh"},
      {"abcdefghij k", "abcdefghij"},
      {"abcdefg{", "abcdefg"},
      {"`abcdefg", ""},
      {"a\x80"
       "cdefgh",
       ""},
      {"  select ? from t", "select"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(GetVerb(in), want);
  }
}

// findText reports the offset of the first match, here the only one, at 3.
TEST(Scanners, FindText) {
  EXPECT_EQ(findText("abcabd", "abd"), 3u);
  EXPECT_EQ(findText("abc", ""), 0u);
  EXPECT_EQ(findText("abc", "x"), std::string_view::npos);
}

// Fixture over the settings s, which the tests below change before calling Copy.
class ObjectName : public fixtures::SettingsTest {
 protected:
  // Copies the name at pos of text (nothing digested before it) and returns what was written.
  std::string Copy(std::string text, int64_t pos, int64_t limit, bool spare = false, NameCopy* nc = nullptr) {
    // The same buffer is passed as source and output, so the text's prefix up to writeEnd is
    // exactly what was written.
    auto* b = reinterpret_cast<uint8_t*>(text.data());
    const NameCopy got = copyObjectName(s, b, b, pos, 0, limit, N(text), nullptr, false, spare, true);
    if (nc != nullptr) *nc = got;
    return text.substr(0, static_cast<size_t>(got.writeEnd));
  }
};

// In these expectations a trailing digit run becomes '?'. A name whose tail is letters up to 'f'
// mixed with digits collapses whole, as "[a1b]" and "[cafe1]" do to "[?]". "[t_face]" has no digit
// and stays as it is. With spare set, the letters are kept: "[cafe?]".
TEST_F(ObjectName, DigitsAndHex) {
  const std::pair<std::string, std::string> cases[] = {
      {"[User_42]", "[user_?]"}, {"[user12]", "[user?]"}, {"[a1]", "[a?]"},         {"[a1b]", "[?]"},
      {"[cafe1]", "[?]"},        {"[t_abc123]", "[t_?]"}, {"[t_face]", "[t_face]"}, {"[x.Y1]", "[x.y?]"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Copy(in, 0, N(in)), want);
  }
  EXPECT_EQ(Copy("[t_abc123]", 0, 10, true), "[t_abc?]");
  EXPECT_EQ(Copy("[cafe1]", 0, 7, true), "[cafe?]");
}

// With temp_ and tmp_ collapsible, a name starting with either prefix in any case keeps the
// lowered prefix and loses the rest to '?'. "[tmp_]" has nothing after the prefix to collapse.
TEST_F(ObjectName, Prefixes) {
  s.SetCollapsibleIdPrefix({"temp_", "tmp_"});
  const std::pair<std::string, std::string> cases[] = {
      {"[TMP_a1b2]", "[tmp_?]"},    {"[TMP_1234]", "[tmp_?]"}, {"[tmp_]", "[tmp_]"},
      {"[s.Temp_X]", "[s.temp_?]"}, {"[xtmp_1]", "[xtmp_?]"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Copy(in, 0, N(in)), want);
  }
}

TEST_F(ObjectName, LimitsAndEnds) {
  NameCopy nc{};
  // Unterminated in a text that was not cut: the rest of the text is the name.
  EXPECT_EQ(Copy("x [abc", 2, 6, false, &nc), "[abc");
  EXPECT_EQ(nc.readEnd, 6);
  // Ends beyond the limit: only the opening quote stays.
  EXPECT_EQ(Copy("[abcdef] x", 0, 4, false, &nc), "[");
  // readEnd still reaches past the closing ']' at 8, though only 4 bytes were within the limit.
  EXPECT_EQ(nc.readEnd, 8);
}

TEST_F(ObjectName, PreservedAndLowered) {
  ASSERT_TRUE(s.SetPreserveLiteralRegexp("*"));
  // With "*" every literal is preserved; it is still written lower-cased and keeps its digit.
  EXPECT_EQ(Copy("\"Ab1\"", 0, 5), "\"ab1\"");
  // Lower-casing never writes beyond the name's own span: U+023A lower-cases to 3 bytes.
  std::string text = "\"\xC8\xBA\xC8\xBA\"zz";
  EXPECT_EQ(Copy(text, 0, N(text)), "\"\xE2\xB1\xA5");
  ASSERT_TRUE(s.SetPreserveLiteralRegexp("[G-Z]+"));
  // The preserved start is written lower-cased; the hexadecimal take-back may still reach into it.
  EXPECT_EQ(Copy("\"GHc12\"", 0, 7), "\"gh?\"");
  EXPECT_EQ(Copy("\"GHX1\"", 0, 6), "\"ghx?\"");
  EXPECT_EQ(Copy("\"GH\"", 0, 4), "\"gh\"");
}

// Each invalid byte becomes its own U+FFFD, so the two bytes of "\xE2\x82" give two; RuneCount
// likewise counts a lone invalid byte as one rune.
TEST(Unicode, LowerAndFold) {
  EXPECT_EQ(ToLower("ÀÉÎ Straße"), "àéî straße");
  EXPECT_EQ(ToLower("a\xFF"), "a\xEF\xBF\xBD");  // invalid byte: U+FFFD
  EXPECT_EQ(ToLower("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(EqualFold("TMP_", "tmp_"));
  EXPECT_TRUE(EqualFold("\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89"));
  EXPECT_TRUE(EqualFold("\xE2\x84\xAA", "\xE2\x84\xAA"));
  EXPECT_FALSE(EqualFold("tmp", "tmp_"));
  EXPECT_FALSE(EqualFold("\xC4\xB0", "i"));  // no simple folding for U+0130
  EXPECT_EQ(RuneCount("\xC3\xA9x\xFF"), 3u);
}

}  // namespace
}  // namespace zr::core::digest
