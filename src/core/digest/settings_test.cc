/*
 * Tests the digester's settings and the option parsing beside them by setting values and reading
 * back what was stored. Each TEST_F starts from a default-built Settings in the SettingsTest
 * fixture. Within one test the steps all act on that same object, so later expectations depend on
 * what earlier calls left behind. The trigger tests check both the normalised trigger text and the
 * backward search over statement bytes.
 */
#include "core/digest/settings.h"

#include <gtest/gtest.h>

#include <string>

#include "core/digest/flags.h"
#include "core/digest/testing_settings.h"

namespace zr::core::digest {
namespace {

using DigestSettings = fixtures::SettingsTest;

// Each case pairs a flag word with the text String gives for it. The words that give "" show that
// some set bits produce no name in that text.
TEST(Flags, String) {
  const std::pair<uint32_t, std::string> cases[] = {
      {0x4014, "pgsql | ansi_quotes"},
      {0x82A4, "pgsql | strip_select_columns | strip_insert_columns | strip_update_columns | spare_hex"},
      {0x80000, "strip_select_tables_ontruncate"},
      {0x100000, ""},
      {0, ""},
      {0x1 | 0x400 | 0x800 | 0x1000 | 0x2000 | 0x4000 | 0x10000 | 0x100000 | 0x200000, ""},
      {0xA, "mssql | mysql"},
      {0x420000, "strip_case_always | truncate_multi_stmt"},
  };
  for (const auto& [bits, want] : cases) {
    SCOPED_TRACE(bits);
    EXPECT_EQ(SqlDigestFlags(bits).String(), want);
  }
}

// A stored value is padded with blanks to two delimiters: "" gives two blanks and "=" gives "= ".
// The two-byte sequence counts as one delimiter. A three-delimiter value is refused and leaves the
// default "= " in place.
TEST(Flags, Delimiters) {
  struct Case {
    std::string value, stored;
    bool ok;
  } cases[] = {
      {"", "  ", true}, {"=", "= ", true}, {":;", ":;", true}, {"\xC3\xA9", "\xC3\xA9 ", true}, {"abc", "= ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    delimitersFlag d;
    const Status st = d.Set(c.value);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().Text(), "too many delimiters provided");
    }
    EXPECT_EQ(d.String(), c.stored);
  }
}

// A refused value makes Parse fail and keeps the ":" stored by the earlier parse.
TEST(Flags, DelimitersAsOptionValue) {
  delimitersFlag d;
  platform::flag::FlagSet set("test");
  set.Var(d, "tag-delimiters", "delimiters");
  const std::vector<std::string> args = {"-tag-delimiters", ":"};
  ASSERT_TRUE(set.Parse(args));
  EXPECT_EQ(d.String(), ": ");
  EXPECT_FALSE(set.Parse(std::vector<std::string>{"-tag-delimiters=abc"}));
  EXPECT_EQ(d.String(), ": ");
}

// SetMaxDigestLen writes maxQueryLength. Both -1 and a value above kDefaultMaxQueryLength give
// that default, while 0 and 2048 are kept as given.
TEST_F(DigestSettings, MaxDigestLen) {
  const std::pair<int64_t, int64_t> cases[] = {{-1, 2147483583}, {3000000000LL, 2147483583}, {0, 0}, {2048, 2048}};
  for (const auto& [in, want] : cases) {
    s.SetMaxDigestLen(in);
    EXPECT_EQ(s.maxQueryLength, want) << in;
  }
}

// Both setters store their input as is, keeping case and empty entries.
TEST_F(DigestSettings, ListsAreCopiedUnchanged) {
  s.SetCollapsibleIdPrefix({"Temp_", "", "tmp_"});
  EXPECT_EQ(s.collapsibleIdPrefixes(), (std::vector<std::string>{"Temp_", "", "tmp_"}));
  s.SetStopwords({"FROM", ""});
  EXPECT_EQ(s.stopwords, (std::vector<std::string>{"FROM", ""}));
  s.SetCollapsibleIdPrefix({});
  EXPECT_TRUE(s.collapsibleIdPrefixes().empty());
}

// Empty names are dropped. A deny list of no names, or only "", reads back as absent rather than
// as an empty set. AddDenylisted("") creates nothing, while AddDenylisted("app") creates the list.
// Allow-list names keep their case.
TEST_F(DigestSettings, TagLists) {
  s.tagLists->SetDenylisted({"", "uuid"});
  ASSERT_TRUE(s.tagLists->Denylisted().has_value());
  EXPECT_EQ(*s.tagLists->Denylisted(), (TagSet{"uuid"}));
  s.tagLists->SetDenylisted({});
  EXPECT_FALSE(s.tagLists->Denylisted().has_value());
  s.tagLists->SetDenylisted({""});
  EXPECT_FALSE(s.tagLists->Denylisted().has_value());
  s.tagLists->AddDenylisted("");
  EXPECT_FALSE(s.tagLists->Denylisted().has_value());
  s.tagLists->AddDenylisted("app");
  ASSERT_TRUE(s.tagLists->Denylisted().has_value());
  EXPECT_TRUE(s.tagLists->Denylisted()->contains("app"));
  s.tagLists->SetAllowlisted({"App"});
  EXPECT_TRUE(s.tagLists->Allowlisted()->contains("App"));
}

// Triggers are normalised ("FROM  Big" becomes "from big"), and empty ones are dropped. When no
// trigger remains, or the flags are 0, both the triggers and the flags are cleared.
TEST_F(DigestSettings, FlagTriggers) {
  s.SetDigestFlagTriggers(0x40000, {"  "});
  EXPECT_EQ(s.flagTriggers(), (std::vector<std::string>{" "}));
  EXPECT_EQ(s.triggerFlags(), 0x40000u);
  s.SetDigestFlagTriggers(0x40000, {""});
  EXPECT_TRUE(s.flagTriggers().empty());
  EXPECT_EQ(s.triggerFlags(), 0u);
  s.SetDigestFlagTriggers(0, {"select"});
  EXPECT_TRUE(s.flagTriggers().empty());
  EXPECT_EQ(s.triggerFlags(), 0u);
  s.SetDigestFlagTriggers(0x2A0, {"FROM  Big", "", "x"});
  EXPECT_EQ(s.flagTriggers(), (std::vector<std::string>{"from big", "x"}));
  EXPECT_EQ(s.triggerFlags(), 0x2A0u);
}

// Each case is normalised in place on its copy and then cut to the returned length. The bytes 0xA0
// and 0x01 fold together into one blank. The two-byte non-ASCII sequence is untouched, because
// only ASCII capitals are lowered.
TEST(Settings_, NormalizeTriggerText) {
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT\t\t*  FROM", "select * from"}, {"  a  ", " a "}, {"", ""}, {"\xA0\x01X", " x"}, {"\xC3\x89", "\xC3\x89"},
  };
  for (auto [in, want] : cases) {
    in.resize(normalizeTriggerText(reinterpret_cast<uint8_t*>(in.data()), in.size()));
    EXPECT_EQ(in, want);
  }
}

// The triggers become "from big" and " t". "select * " is 9 bytes, so the first match begins at 9.
// In the second text, "from   big" folds to "from big" and starts at 10, which beats the match at
// 0. In "x  t", positions 1 and 2 both fold to " t", and the larger one wins.
TEST_F(DigestSettings, LastTriggerStart) {
  s.SetDigestFlagTriggers(0x20, {"FROM big", " t"});
  struct Case {
    std::string text;
    int64_t want;
  } cases[] = {
      {"select * FROM\n\tBIG", 9},  // the occurrence starts at "FROM"
      {"from big; from   big x", 10},
      {"x  t", 2},  // a trigger that starts with a blank: the last blank of the run
      {"select 1", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(s.lastTriggerStart(reinterpret_cast<const uint8_t*>(c.text.data()), static_cast<int64_t>(c.text.size())),
              c.want);
  }
}

// A failing expression clears the insert slot, while select keeps its earlier object and update
// stays set. In the list "update", "merge", "select", update takes "y" before "merge" is refused,
// so select is unchanged. An empty expression clears the slots it covers.
TEST_F(DigestSettings, ColumnStripRegexp) {
  ASSERT_TRUE(s.SetColumnStripRegexp("x"));
  EXPECT_NE(s.insertColumnsRegexp, nullptr);
  EXPECT_NE(s.selectColumnsRegexp, nullptr);
  EXPECT_NE(s.updateColumnsRegexp, nullptr);
  const RE2* select = s.selectColumnsRegexp.get();
  const Status bad = s.SetColumnStripRegexp("a(");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "missing ): a(");
  EXPECT_EQ(s.insertColumnsRegexp, nullptr);
  EXPECT_EQ(s.selectColumnsRegexp.get(), select);
  EXPECT_NE(s.updateColumnsRegexp, nullptr);

  const Status verb = s.SetColumnStripRegexp("y", {"Select"});
  ASSERT_FALSE(verb);
  EXPECT_EQ(verb.error().Text(), "unsupported verb: Select");
  EXPECT_EQ(s.selectColumnsRegexp.get(), select);

  ASSERT_FALSE(s.SetColumnStripRegexp("y", {"update", "merge", "select"}));
  EXPECT_EQ(s.updateColumnsRegexp->pattern(), "y");
  EXPECT_EQ(s.selectColumnsRegexp.get(), select);

  ASSERT_TRUE(s.SetColumnStripRegexp("", {"select"}));
  EXPECT_EQ(s.selectColumnsRegexp, nullptr);
  ASSERT_TRUE(s.SetColumnStripRegexp(""));
  EXPECT_EQ(s.updateColumnsRegexp, nullptr);
}

// A member pointer runs the same checks on the table setter and the WHERE setter. A failed compile
// keeps the earlier object. An empty expression is compiled rather than cleared.
TEST_F(DigestSettings, GateRegexps) {
  for (auto set : {&Settings::SetTablesStripRegexp, &Settings::SetWhereClauseStripRegexp}) {
    auto& slot = set == &Settings::SetTablesStripRegexp ? s.tablesStripRegexp : s.whereStripRegexp;
    ASSERT_TRUE((s.*set)("a+"));
    const RE2* kept = slot.get();
    const Status bad = (s.*set)("(?P<");
    ASSERT_FALSE(bad);
    EXPECT_FALSE(bad.error().Text().empty());
    EXPECT_EQ(slot.get(), kept);
    ASSERT_TRUE((s.*set)(""));  // compiles and matches every statement
    EXPECT_TRUE(RE2::PartialMatch("anything", *slot));
  }
}

// "*" sets preserveAllLiterals and stores no expression, and a real expression clears that flag. A
// failed compile leaves no expression, and "" clears both.
TEST_F(DigestSettings, PreserveLiteralRegexp) {
  ASSERT_TRUE(s.SetPreserveLiteralRegexp("*"));
  EXPECT_TRUE(s.preserveAllLiterals);
  EXPECT_EQ(s.preserveLiteralRegexp, nullptr);
  ASSERT_TRUE(s.SetPreserveLiteralRegexp("ab+"));
  EXPECT_FALSE(s.preserveAllLiterals);
  EXPECT_NE(s.preserveLiteralRegexp, nullptr);
  ASSERT_FALSE(s.SetPreserveLiteralRegexp("a("));
  EXPECT_EQ(s.preserveLiteralRegexp, nullptr);
  ASSERT_TRUE(s.SetPreserveLiteralRegexp(""));
  EXPECT_EQ(s.preserveLiteralRegexp, nullptr);
  EXPECT_FALSE(s.preserveAllLiterals);
}

}  // namespace
}  // namespace zr::core::digest
