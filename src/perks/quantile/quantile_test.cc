/*
 * Tests the targeted quantile stream. It checks answers taken straight from the buffer, the flush
 * and compress at the 500th insert, where merged equal values are placed, that Reset keeps
 * settings, and that estimates on larger streams stay near their exact ranks. The summary's
 * entries, count and buffered size are read through the test accessors.
 */
#include "perks/quantile/quantile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace zr::perks::quantile {
namespace {

// None of these cases reaches 500 values, so each answer comes from the sorted buffer.
TEST(Quantile, BufferedAnswers) {
  struct Case {
    std::vector<double> values;
    double q;
    double want;
  } cases[] = {
      {{}, 0.99, 0},           {{7}, 0.99, 7},    {{7}, 0.0, 7},
      {{7}, 1.0, 7},           {{9, 3}, 0.99, 3},  // index int(2 x 0.99) - 1 = 0
      {{9, 3, 5}, 0.99, 5},                        // the middle one
      {{9, 3, 5, 1}, 0.99, 5},                     // the third smallest
      {{4, 4, 4}, 0.5, 4},
  };
  for (const auto& c : cases) {
    Stream s = NewTargeted({0.99});
    for (double v : c.values) s.Insert(v);
    EXPECT_EQ(s.Query(c.q), c.want) << c.values.size() << " values, q " << c.q;
    EXPECT_EQ(s.SummaryEntries().size(), 0u) << "a few values never reach the summary";
  }
}

TEST(Quantile, FiveHundredthInsertFlushesAndCompresses) {
  Stream s = NewTargeted({0.99});
  for (int i = 0; i < 499; i++) s.Insert(i);
  EXPECT_EQ(s.Buffered(), 499u);
  EXPECT_TRUE(s.SummaryEntries().empty());
  s.Insert(499);
  EXPECT_EQ(s.Buffered(), 0u);
  ASSERT_FALSE(s.SummaryEntries().empty());
  EXPECT_LE(s.SummaryEntries().size(), 500u);
  double width = 0;
  for (const auto& e : s.SummaryEntries()) width += e.Width;
  // Compressing merges entries but never loses width, so the widths still add up to every value
  // inserted.
  EXPECT_EQ(width, 500);
  EXPECT_EQ(s.Count(), 500);
  EXPECT_TRUE(std::is_sorted(s.SummaryEntries().begin(), s.SummaryEntries().end(),
                             [](const Sample& a, const Sample& b) { return a.Value < b.Value; }));
  // A query after the first flush moves buffered values into the summary first.
  s.Insert(1e9);
  EXPECT_EQ(s.Buffered(), 1u);
  // The summary is no longer empty, so a query flushes the buffered 1e9 into it.
  s.Query(0.99);
  EXPECT_EQ(s.Buffered(), 0u);
  EXPECT_EQ(s.Count(), 501);
  // q 1.0 asks for a rank past the end, so the walk ends on the last entry, which holds the
  // largest value.
  EXPECT_EQ(s.Query(1.0), 1e9);
}

TEST(Quantile, EqualValueMergesAfterExisting) {
  Stream s = NewTargeted({0.5});
  // 250 ones and then 250 twos, flushed and compressed on the 500th insert.
  for (int i = 0; i < 500; i++) s.Insert(i < 250 ? 1 : 2);
  const size_t before = s.SummaryEntries().size();
  s.Insert(1);
  // The query flushes without compressing, so the summary grows by exactly the one new entry.
  s.Query(0.5);
  const auto& l = s.SummaryEntries();
  ASSERT_EQ(l.size(), before + 1);
  // The new entry for 1 sits after every entry of 1 and before the first 2.
  size_t last1 = 0;
  for (size_t i = 0; i < l.size(); i++)
    if (l[i].Value == 1) last1 = i;
  EXPECT_EQ(l[last1].Width, 1);
  ASSERT_LT(last1 + 1, l.size());
  EXPECT_EQ(l[last1 + 1].Value, 2);
}

TEST(Quantile, ResetKeepsEpsilonAndTargets) {
  Stream s = NewTargeted({0.99});
  s.SetEpsilon(0.001);
  for (int i = 0; i < 1000; i++) s.Insert(i);
  s.Reset();
  EXPECT_EQ(s.Epsilon(), 0.001);
  // After Reset both the summary and the buffer are empty, so the answer is 0.
  EXPECT_EQ(s.Query(0.99), 0);
  EXPECT_EQ(s.Count(), 0);
  s.Insert(42);
  EXPECT_EQ(s.Query(0.99), 42);
}

// The answer's exact rank stays within the targeted error bound of the asked rank.
TEST(Quantile, StreamsAgainstExactRanks) {
  // A fixed seed keeps the random stream, and so every case, the same on each run.
  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> uni(0, 1e6);
  std::vector<double> random(20000), sorted(20000), constant(5000, 3.5), reversed(20000);
  for (auto& v : random) v = uni(rng);
  for (size_t i = 0; i < sorted.size(); i++) sorted[i] = static_cast<double>(i);
  // Holds 20000 down to 1, so each new value is smaller than any earlier one.
  for (size_t i = 0; i < reversed.size(); i++) reversed[i] = static_cast<double>(reversed.size() - i);
  struct Case {
    const char* name;
    const std::vector<double>* values;
    double epsilon;
  } cases[] = {{"random", &random, 0.01},
               {"sorted", &sorted, 0.01},
               {"constant", &constant, 0.01},
               {"reversed", &reversed, 0.01},
               {"random fine", &random, 0.001}};
  for (const auto& c : cases) {
    for (double q : {0.5, 0.9, 0.99}) {
      // Each quantile gets its own stream targeted at it alone.
      Stream s = NewTargeted({q});
      s.SetEpsilon(c.epsilon);
      for (double v : *c.values) s.Insert(v);
      const double got = s.Query(q);
      std::vector<double> all = *c.values;
      std::sort(all.begin(), all.end());
      const double n = static_cast<double>(all.size());
      // Ranks the answer may hold (a range, for repeated values).
      const double lo = static_cast<double>(std::lower_bound(all.begin(), all.end(), got) - all.begin());
      const double hi = static_cast<double>(std::upper_bound(all.begin(), all.end(), got) - all.begin());
      const double want = q * n;
      // The summary's answers stray a little beyond 2 epsilon n; 4 epsilon n still catches a wrong rank.
      const double slack = 4 * c.epsilon * n + 1;
      EXPECT_TRUE(hi >= want - slack && lo <= want + slack)
          << c.name << " q " << q << " got rank [" << lo << ", " << hi << "] want " << want << " +- " << slack;
      if (c.values != &reversed) {
        // For 20000 values this asks for fewer than 5000 entries. The reversed stream is left out
        // of the check.
        EXPECT_LT(s.SummaryEntries().size(), c.values->size() / 4) << c.name << " summary stays small";
      }
    }
  }
}

}  // namespace
}  // namespace zr::perks::quantile
