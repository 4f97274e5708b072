/*
 * Checks Ts rounding and its wrapping add and subtract, the panic on a zero window, the hashed
 * pick inside a window for fixed values and repeated calls, and conversions between stamps and
 * clock time.
 */
#include "core/ts/ts.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/panic.h"

namespace zr::core::ts {
namespace {

using std::chrono::seconds;

TEST(TsTest, Arithmetic) {
  struct Case {
    uint32_t t, n, floor, ceil;
  };
  // For 0xFFFFFFFF, the remainder mod 60 is 15. Floor is therefore 15 below it, and ceil adds 60
  // to the floor, which wraps to 44.
  const std::vector<Case> cases = {
      {120, 60, 120, 120}, {121, 60, 120, 180}, {179, 60, 120, 180},
      {0, 60, 0, 0},       {59, 1, 59, 59},     {0xFFFFFFFF, 60, 0xFFFFFFFF - 15, 44},  // ceil wraps past 2^32
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ts{c.t}.Floor(c.n), Ts{c.floor}) << c.t;
    EXPECT_EQ(Ts{c.t}.Ceil(c.n), Ts{c.ceil}) << c.t;
  }
  // 0xFFFFFFFF + 2 wraps to 1, and 1 - 2 wraps back to 0xFFFFFFFF.
  EXPECT_EQ(Ts{0xFFFFFFFF}.Add(2), Ts{1});
  EXPECT_EQ(Ts{1}.Sub(Ts{2}), Ts{0xFFFFFFFF});
  // Both public ways into the window check panic when n is 0.
  EXPECT_THROW(Ts{5}.Floor(0), Panic);
  EXPECT_THROW(Ts{5}.RandomlyWithinNext(0), Panic);
}

TEST(TsTest, RandomlyWithin) {
  // Expected values: t + (first 4 bytes of MD5 of big-endian (t+salt)) mod n, computed with Python.
  struct Case {
    uint32_t t, n;
    bool salted;
    uint32_t salt, want;
  };
  // The wanted values are fixed results of the hash. In the last case t + salt wraps to 0x10, and
  // the pick t + h % n also wraps past 2^32, giving a small stamp.
  const std::vector<Case> cases = {
      {120, 60, false, 0, 126},
      {1700000040, 60, false, 0, 1700000076},
      {1700000040, 60, true, 12345, 1700000059},
      {0xFFFFFFF0, 60, true, 0x20, 23},  // the sum wraps
  };
  for (const auto& c : cases) {
    const Ts t{c.t};
    const Ts got = c.salted ? t.RandomlyWithinNext(c.n, c.salt) : t.RandomlyWithinNext(c.n);
    EXPECT_EQ(got, Ts{c.want}) << c.t;
    // A second call must return the same stamp, since the pick depends only on t, n and salt.
    EXPECT_EQ(got, c.salted ? t.RandomlyWithinNext(c.n, c.salt) : t.RandomlyWithinNext(c.n));
  }
  // Inside the window that holds t: floor first, then pick.
  EXPECT_EQ(Ts{1700000070}.RandomlyWithin(60, 12345), Ts{1700000059});
  // 150 floors to 120, so this must equal the unsalted pick at 120 from the first case, 126.
  EXPECT_EQ(Ts{150}.RandomlyWithin(60), Ts{126});
  // Whatever the salt, the pick stays within the 60 seconds starting at 600.
  for (uint32_t s = 0; s < 200; ++s) {
    const Ts got = Ts{600}.RandomlyWithinNext(60, s);
    EXPECT_GE(got.v, 600u);
    EXPECT_LE(got.v, 659u);
  }
}

TEST(TsTest, TimeConversions) {
  struct Case {
    int64_t unix_ns;
    uint32_t ts;
  };
  // The cases cover an exact second, rounding down of a fraction, a negative time wrapping to the
  // top of the 32-bit range, and a time past 2^32 seconds keeping only its low bits.
  const std::vector<Case> cases = {
      {0, 0},
      {1'700'000'000'999'999'999, 1'700'000'000},               // rounded down
      {-1, 0xFFFFFFFF},                                         // one ns before the epoch is second -1
      {(int64_t{1} << 32) * 1'000'000'000 + 5'000'000'000, 5},  // truncated to 32 bits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FromTime(Time(std::chrono::nanoseconds(c.unix_ns))), Ts{c.ts}) << c.unix_ns;
  }
  // 2023-11-14 22:13:20 UTC.
  const auto tp = Ts{1'700'000'000}.Time();
  // Splits the stamp into a calendar day and a time of day, to check it against a known UTC date.
  const auto day = std::chrono::floor<std::chrono::days>(tp);
  const std::chrono::year_month_day ymd{day};
  EXPECT_EQ(ymd, std::chrono::year{2023} / 11 / 14);
  EXPECT_EQ(std::chrono::hh_mm_ss(tp - day).hours().count(), 22);
  EXPECT_EQ(std::chrono::hh_mm_ss(tp - day).minutes().count(), 13);
  EXPECT_EQ(FromTime(tp), Ts{1'700'000'000});
  const auto now = Now();
  const auto sys = FromTime(std::chrono::system_clock::now());
  // now is read first, so sys can be at most one second later when a second boundary falls between
  // the reads. If sys were earlier, the unsigned difference would wrap to a huge value and fail.
  EXPECT_LE(sys.v - now.v, 1u);
}

}  // namespace
}  // namespace zr::core::ts
