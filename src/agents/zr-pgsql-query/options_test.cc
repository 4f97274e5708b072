/*
 * Checks the option step against a real Config built from the agent's template. The tests cover
 * the flag word for sets of choice words, which refused expression ApplyDigesterExpressions
 * reports first, and how defaults and hidden options appear in the usage text. Every case
 * registers a fresh EntryOptions on a fresh Config, because registration binds the config to that
 * struct's fields.
 */
#include "agents/zr-pgsql-query/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zr::agents::zr_pgsql_query {
namespace {

TEST(FlagWord, Table) {
  struct Case {
    std::vector<std::string> args;
    bool hex;
    uint32_t want;
  };
  const Case cases[] = {
      {{}, true, 0},
      {{"-strip-select-columns=always", "-collapse-select-tables=on-truncate"}, true, 0x20 | 0x80000},
      {{"-digest-tags=both"}, true, 0xC00},
      {{"-digest-tags=name"}, false, 0x400 | 0x8000},
      {{"-strip-update-columns=on-truncate", "-strip-insert-columns=always", "-strip-case=always",
        "-collapse-where-conditions=always"},
       true,
       0x100 | 0x200 | 0x400000 | 0x100000},
  };
  for (const Case& c : cases) {
    config::Config cfg(AgentTemplate());
    cfg.Init();
    EntryOptions e;
    RegisterEntryOptions(cfg, e);
    // Each case's arguments must parse; only the resulting word is under test.
    ASSERT_TRUE(cfg.Parse(c.args).has_value());
    EXPECT_EQ(FlagWord(e, c.hex), c.want) << ::testing::PrintToString(c.args);
  }
  config::Config cfg(AgentTemplate());
  cfg.Init();
  EntryOptions e;
  RegisterEntryOptions(cfg, e);
  // strip-case offers only false and always, so an on-truncate word makes parsing fail.
  EXPECT_FALSE(cfg.Parse({"-strip-case=on-truncate"}).has_value());
}

TEST(DigesterExpressions, FirstRefusedExpressionDecides) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> want;  // prefix of the fatal text
  };
  // A lone backslash is refused, and %q shows it doubled, which the C++ literal escapes again. The
  // last case shows that valid expressions plus a trigger list leave no fatal text.
  const Case cases[] = {
      {{}, std::nullopt},
      {{"-strip-columns-regexp=("}, "Invalid strip-columns-regexp regexp \"(\" : "},
      {{"-strip-columns-regexp-select=(", "-collapse-where-cond-regexp=("},
       "Invalid strip-columns-regexp-select regexp \"(\" : "},
      {{"-strip-columns-regexp-update=[", "-strip-columns-regexp-insert=("},
       "Invalid strip-columns-regexp-insert regexp \"(\" : "},
      {{"-digest-protect-regexp=a(", "-collapse-tables-regexp-select=("},
       "Invalid digest-protect-regexp regexp \"a(\" : "},
      {{"-collapse-tables-regexp-select=("}, "Invalid collapse-tables-regexp-select regexp \"(\" : "},
      {{"-collapse-where-cond-regexp=\\"}, "Invalid collapse-where-cond-regexp regexp \"\\\\\" : "},
      {{"-strip-columns-regexp=x", "-strip-columns-regexp-select=y", "-digest-flag-triggers=a"}, std::nullopt},
  };
  for (const Case& c : cases) {
    config::Config cfg(AgentTemplate());
    cfg.Init();
    EntryOptions e;
    RegisterEntryOptions(cfg, e);
    ASSERT_TRUE(cfg.Parse(c.args).has_value());
    core::digest::Settings s;
    auto got = ApplyDigesterExpressions(e, s);
    if (!c.want) {
      EXPECT_EQ(got, std::nullopt) << ::testing::PrintToString(c.args);
    } else {
      ASSERT_TRUE(got.has_value()) << ::testing::PrintToString(c.args);
      EXPECT_THAT(*got, ::testing::StartsWith(*c.want));
    }
  }
}

TEST(EntryOptions, HiddenAndDefaults) {
  config::Config cfg(AgentTemplate());
  cfg.Init();
  EntryOptions e;
  RegisterEntryOptions(cfg, e);
  ASSERT_TRUE(cfg.Parse(std::vector<std::string>{}).has_value());
  const std::string usage = cfg.UsageText(false);
  const std::string all = cfg.UsageText(true);
  // Defaults are shown in duration form: slow-query-time's one second as "1s" and rtime-warn's
  // hour as "1h0m0s".
  EXPECT_THAT(usage, ::testing::HasSubstr("\"1s\""));
  EXPECT_THAT(usage, ::testing::HasSubstr("\"1h0m0s\""));
  // Hidden options are left out of the plain usage text but stay in the full one.
  for (const char* hidden :
       {"-strip-columns-regexp=", "-strip-columns-regexp-insert=", "-send-sql-bytes=", "-digest-tags="}) {
    EXPECT_THAT(usage, ::testing::Not(::testing::HasSubstr(hidden))) << hidden;
    EXPECT_THAT(all, ::testing::HasSubstr(hidden)) << hidden;
  }
}

}  // namespace
}  // namespace zr::agents::zr_pgsql_query
