/*
 * Tests the option table on one struct of variables. Table gives one row per field, covering a
 * range, lower bounds, parse-time refusals, a clamp, sensitive and hidden marks, a row with no
 * default and a row over a null pointer. Rows hold pointers into their Vars, so every case builds
 * a fresh Vars and a fresh table.
 */
#include "config/table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace zr::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Duration = platform::flag::Duration;

struct Vars {
  int64_t conns = 0;
  uint64_t shift = 0;
  double rate = 0;
  Duration wait{};
  int64_t slots = 0;
  double digests = 0;
  int64_t length = 0;
  std::string token;
  // This value is preset so a row without Default can be seen to keep it.
  std::string dir = "/set/before";
  // Null, so its row has neither add nor reset and registers nothing.
  bool* missing = nullptr;
};

std::vector<Option> Table(Vars& v) {
  return {
      Row(&v.conns, "max-conn", "connections").Default(8000).Range(1, 4294967295),
      Row(&v.shift, "capture-subsampling", "shift").Default(0).Hidden().Range(0, 8),
      Row(&v.rate, "robust-rate", "rate").Default(1).AtLeast(0),
      Row(&v.wait, "robust-timeout", "wait").Default(std::chrono::seconds(5)).AtLeast(Duration(0)),
      Row(&v.slots, "max-tag-slots", "slots").Default(7500).Refuse(1048588),
      Row(&v.digests, "max-avg-digest-rate", "digests").Default(10).Refuse(0, 8738),
      Row(&v.length, "max-sample-length", "length").Default(4096).Clamp(1, 63488, 63488),
      Row(&v.token, "api-token", "token").Default("").Sensitive(),
      Row(&v.dir, "run-dir", "dir"),
      Row(v.missing, "left-out", "not registered").Hidden(),
  };
}

// Ranges are checked after every source, in table order, and name the option, its value and
// the range; a NaN rate is outside "0 and above" too.
TEST(OptionTable, RangesNameTheFirstValueOutside) {
  struct Case {
    void (*set)(Vars&);
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {[](Vars&) {}, std::nullopt},
      {[](Vars& v) { v.conns = 0; }, "max-conn=0 is outside 1..4294967295"},
      {[](Vars& v) { v.conns = 4294967296; }, "max-conn=4294967296 is outside 1..4294967295"},
      {[](Vars& v) { v.shift = UINT64_MAX; }, "capture-subsampling=18446744073709551615 is outside 0..8"},
      {[](Vars& v) { v.rate = -0.5; }, "robust-rate=-0.5 is outside 0 and above"},
      {[](Vars& v) { v.rate = std::nan(""); }, "robust-rate=NaN is outside 0 and above"},
      {[](Vars& v) { v.wait = std::chrono::seconds(-1); }, "robust-timeout=-1s is outside 0s and above"},
      {[](Vars& v) {
         // Both values are bad. max-conn comes earlier in the table, so its message is the one
         // returned.
         v.rate = -1;
         v.conns = 0;
       },
       "max-conn=0 is outside 1..4294967295"},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    Vars v;
    const auto rows = Table(v);
    Reset(rows);
    cases[i].set(v);
    EXPECT_EQ(CheckRanges(rows), cases[i].want) << i;
  }
}

TEST(OptionTable, ClampsPutValuesOutsideTheirSpanBack) {
  for (const auto& [in, want] : std::vector<std::pair<int64_t, int64_t>>{
           {0, 63488}, {-5, 63488}, {1, 1}, {63488, 63488}, {63489, 63488}, {4096, 4096}}) {
    Vars v;
    const auto rows = Table(v);
    // Reset is not called, so only the value set here meets the clamp.
    v.length = in;
    ApplyClamps(rows);
    EXPECT_EQ(v.length, want) << in;
  }
}

// Registration: defaults given in a row are set, a row without one keeps the variable's value as
// its default, marks hide and mask, and a row over a missing variable registers nothing.
TEST(OptionTable, RegisterSetsDefaultsMarksAndRefusals) {
  Vars v;
  // Register's reset for Default(8000) overwrites this 12.
  v.conns = 12;
  Config cfg(Template{"x", "1", "", "", "ZR", "", ""});
  cfg.Init();
  Register(cfg, Table(v));
  EXPECT_EQ(v.conns, 8000);
  EXPECT_EQ(v.dir, "/set/before");
  // The row over a null variable has no add, so no flag is registered.
  EXPECT_EQ(cfg.Flags().Lookup("left-out"), nullptr);
  ASSERT_TRUE(cfg.Parse({"-api-token=s3cret", "-max-conn=9"}).has_value());
  EXPECT_EQ(v.conns, 9);
  const std::string usage = cfg.UsageText(false), all = cfg.UsageText(true);
  EXPECT_THAT(usage, Not(HasSubstr("-capture-subsampling")));
  EXPECT_THAT(all, HasSubstr("-capture-subsampling"));
  // The run-dir row has no Default, so the value set beforehand is shown as its default.
  EXPECT_THAT(usage, HasSubstr("-run-dir=\"/set/before\""));
  // The token passed on the command line is masked in both the short and full usage text.
  for (const std::string* text : {&usage, &all}) EXPECT_THAT(*text, Not(HasSubstr("s3cret")));
  EXPECT_TRUE(cfg.CurrentConfig().at("api-token").Sensitive);
  EXPECT_FALSE(cfg.CurrentConfig().at("max-conn").Sensitive);

  // Values refused at parse time leave the variable as it was.
  const struct {
    const char* arg;
    const char* why;
  } refused[] = {
      {"-max-tag-slots=1048589", "out of range: at most 1048588"},
      {"-max-avg-digest-rate=8739", "out of range: from 0 to 8738"},
      {"-max-avg-digest-rate=-1", "out of range: from 0 to 8738"},
      {"-max-avg-digest-rate=NaN", "out of range: from 0 to 8738"},
      {"-max-avg-digest-rate=+Inf", "out of range: from 0 to 8738"},
  };
  for (const auto& r : refused) {
    Vars w;
    Config c(Template{"x", "1", "", "", "ZR", "", ""});
    c.Init();
    Register(c, Table(w));
    auto st = c.Parse({r.arg});
    ASSERT_FALSE(st.has_value()) << r.arg;
    EXPECT_THAT(st.error().Text(), HasSubstr(r.why)) << r.arg;
    // BoundedValue parses into scratch_ and writes back only when the value is in range, so the
    // defaults survive.
    EXPECT_EQ(w.slots, 7500);
    EXPECT_EQ(w.digests, 10);
  }
  Vars w;
  Config c(Template{"x", "1", "", "", "ZR", "", ""});
  c.Init();
  Register(c, Table(w));
  // -3 passes because Refuse(hi) has no real lower bound, and 8738 is the inclusive top.
  ASSERT_TRUE(c.Parse({"-max-tag-slots=-3", "-max-avg-digest-rate=8738"}).has_value());
  EXPECT_EQ(w.slots, -3);
  EXPECT_EQ(w.digests, 8738);
}

}  // namespace
}  // namespace zr::config
