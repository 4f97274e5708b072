/*
 * Checks FlagSet against Go's flag behaviour. Each test builds a fresh set and registers variables
 * through Register, Var or Bind. It then parses or sets and compares error texts, leftover Args(),
 * the names Visit reports and the variables themselves. ParseCase's member defaults repeat the
 * defaults Register gives, so a case lists only what it changes.
 */
#include "platform/flag/flag.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/panic.h"

namespace zr::platform::flag {
namespace {

using namespace std::chrono_literals;

// These initializers are overwritten by Register, whose Var calls set the defaults.
struct Vars {
  int64_t i = 0;
  uint64_t u = 0;
  bool b = false;
  Duration d{};
  double f = 0;
  std::string s;
};

void Register(FlagSet& fs, Vars& v) {
  fs.Var(&v.i, "i", 5, "an int");
  fs.Var(&v.u, "u", 5, "a uint");
  fs.Var(&v.b, "b", false, "a bool");
  fs.Var(&v.d, "d", Duration(1s), "a duration");
  fs.Var(&v.f, "f", 1.0, "a float");
  fs.Var(&v.s, "s", std::string("x"), "a text");
}

// Designated initializers must follow member order, so cases write .err before .rest and .set.
struct ParseCase {
  std::vector<std::string> args{};
  std::string err{};                // empty: no error
  std::vector<std::string> rest{};  // Args() afterwards
  std::vector<std::string> set{};   // names Visit reports
  // The variables afterwards.
  int64_t i = 5;
  uint64_t u = 5;
  bool b = false;
  Duration d = 1s;
  double f = 1;
  std::string s = "x";
};

// Texts as Go 1.19's flag package gives them; refused values leave the variables unchanged.
TEST(FlagSet, ParseLikeGo) {
  // In the "0x10" case parsing stops at "rest", so "-u" and "9" stay unparsed and u keeps its
  // default. The failing cases also check that every variable kept its default.
  const ParseCase cases[] = {
      {.args = {"-i", "7", "--u=8", "-b", "-d", "1m30s", "-f=2.5", "--s", "-x"},
       .set = {"b", "d", "f", "i", "s", "u"},
       .i = 7,
       .u = 8,
       .b = true,
       .d = 90s,
       .f = 2.5,
       .s = "-x"},
      {.args = {"-i", "0x10", "rest", "-u", "9"}, .rest = {"rest", "-u", "9"}, .set = {"i"}, .i = 16},
      {.args = {"-i", "abc"}, .err = R"(invalid value "abc" for flag -i: parse error)"},
      {.args = {"-i=99999999999999999999"},
       .err = R"(invalid value "99999999999999999999" for flag -i: value out of range)"},
      {.args = {"-u", "-1"}, .err = R"(invalid value "-1" for flag -u: parse error)"},
      {.args = {"-b=x"}, .err = R"(invalid boolean value "x" for -b: parse error)"},
      {.args = {"-b=", "x"}, .err = R"(invalid boolean value "" for -b: parse error)", .rest = {"x"}},
      {.args = {"-d", "x"}, .err = R"(invalid value "x" for flag -d: parse error)"},
      {.args = {"-f", "x"}, .err = R"(invalid value "x" for flag -f: parse error)"},
      {.args = {"---i"}, .err = "bad flag syntax: ---i", .rest = {"---i"}},
      {.args = {"-=x"}, .err = "bad flag syntax: -=x", .rest = {"-=x"}},
      {.args = {"-i"}, .err = "flag needs an argument: -i"},
      {.args = {"-zz"}, .err = "flag provided but not defined: -zz"},
      {.args = {"-b", "x"}, .rest = {"x"}, .set = {"b"}, .b = true},
      {.args = {"-b=false"}, .set = {"b"}, .b = false},
      {.args = {"--", "-i", "1"}, .rest = {"-i", "1"}},
      {.args = {"-", "-i", "1"}, .rest = {"-", "-i", "1"}},
      {.args = {"-s="}, .set = {"s"}, .s = ""},
      {.args = {"-s", "a=b"}, .set = {"s"}, .s = "a=b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A fresh set and fresh variables for each case, since registering the same names twice panics
    // and set names would carry over.
    FlagSet fs("t");
    Vars v;
    Register(fs, v);
    auto st = fs.Parse(c.args);
    if (c.err.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), c.err);
    }
    // Also checked on failure, which shows how much was consumed before the error.
    EXPECT_EQ(fs.Args(), c.rest);
    std::vector<std::string> set;
    // Visit reports names in lexical order, so .set lists them sorted.
    fs.Visit([&](const Flag& f) { set.push_back(f.Name); });
    EXPECT_EQ(set, c.set);
    EXPECT_EQ(v.i, c.i);
    EXPECT_EQ(v.u, c.u);
    EXPECT_EQ(v.b, c.b);
    EXPECT_EQ(v.d, c.d);
    EXPECT_EQ(v.f, c.f);
    EXPECT_EQ(v.s, c.s);
  }
}

TEST(FlagSet, DefaultTextsAndVisitAll) {
  FlagSet fs("t");
  Vars v;
  Register(fs, v);
  double big = 1e6;
  // Bind keeps the current 1e6 as the default, whose text is "1e+06".
  fs.Bind(&big, "big", "");
  std::vector<std::string> all;
  fs.VisitAll([&](const Flag& f) { all.push_back(f.Name + "=" + f.DefValue); });
  // "big" sorts between "b" and "d".
  EXPECT_EQ(all, (std::vector<std::string>{"b=false", "big=1e+06", "d=1s", "f=1", "i=5", "s=x", "u=5"}));
  ASSERT_TRUE(fs.Set("d", "1h").has_value());
  // Set changes the shown text but not DefValue, which was captured at registration.
  EXPECT_EQ(fs.Lookup("d")->Val->String(), "1h0m0s");
  EXPECT_EQ(fs.Lookup("d")->DefValue, "1s");
}

TEST(FlagSet, SetByName) {
  FlagSet fs("t");
  Vars v;
  Register(fs, v);
  auto st = fs.Set("nope", "1");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "no such flag -nope");
  // A refused Set returns the bare parse error and leaves both the variable and IsSet untouched.
  st = fs.Set("i", "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "parse error");
  EXPECT_FALSE(fs.IsSet("i"));
  EXPECT_EQ(v.i, 5);
  // Base 0 reads the leading zero as octal: 017 is 15.
  ASSERT_TRUE(fs.Set("i", "017").has_value());
  EXPECT_TRUE(fs.IsSet("i"));
  EXPECT_EQ(v.i, 15);
}

TEST(FlagSet, AliasesShareOneVariable) {
  FlagSet fs("t");
  bool help = false;
  fs.Var(&help, "help", false, "Show this usage message");
  // Binding a second name to help makes "h" and "help" aliases. This second Var sets help back to
  // false.
  fs.Var(&help, "h", false, "Show this usage message");
  bool other = false;
  fs.Var(&other, "other", false, "");
  EXPECT_EQ(fs.Aliases("help"), (std::vector<std::string>{"h", "help"}));
  ASSERT_TRUE(fs.Parse(std::vector<std::string>{"-h"}).has_value());
  EXPECT_TRUE(help);
  EXPECT_TRUE(fs.IsSet("h"));
  // IsSet answers per name and IsOptionSet per variable: only "h" was given, yet the option behind
  // "help" counts as set.
  EXPECT_FALSE(fs.IsSet("help"));
  EXPECT_TRUE(fs.IsOptionSet("help"));
  EXPECT_FALSE(fs.IsOptionSet("other"));
}

TEST(FlagSet, RedefinitionPanics) {
  FlagSet fs("prog");
  int64_t a = 0;
  fs.Var(&a, "a", 1, "");
  try {
    fs.Var(&a, "a", 1, "");
    FAIL() << "no panic";
  } catch (const Panic& p) {
    // The set's name "prog" prefixes the panic text.
    EXPECT_EQ(p.Text(), "prog flag redefined: a");
  }
}

TEST(FlagSet, NarrowIntegersKeepTheirRange) {
  FlagSet fs("t");
  int small = 0;
  unsigned usmall = 0;
  fs.Bind(&small, "small", "");
  fs.Bind(&usmall, "usmall", "");
  // One past the largest 32-bit int and 32-bit unsigned. The bit size passed to the parser keeps
  // narrow kinds from wrapping.
  EXPECT_EQ(fs.Set("small", "2147483648").error().Text(), "value out of range");
  EXPECT_EQ(fs.Set("usmall", "4294967296").error().Text(), "value out of range");
  ASSERT_TRUE(fs.Set("small", "-2147483648").has_value());
  // Written as -2147483647 - 1 because the literal 2147483648 doesn't fit an int.
  EXPECT_EQ(small, -2147483647 - 1);
}

}  // namespace
}  // namespace zr::platform::flag
