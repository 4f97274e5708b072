/*
 * Checks that the global generator repeats its sequence after reseeding and stays in [0, 1). It
 * also checks that distinct seeds give distinct Source streams, that draws spread evenly, and that
 * concurrent global draws form one locked sequence.
 */
#include "platform/rand/rand.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace zr::platform::rand {
namespace {

TEST(Rand, SeedRepeatsTheSequenceAndStaysInRange) {
  // The seeds include 0 and all ones, which SplitMix must still turn into a usable state.
  for (uint64_t seed : {uint64_t{0}, uint64_t{1}, uint64_t{42}, ~uint64_t{0}}) {
    Seed(seed);
    std::vector<double> first;
    for (int i = 0; i < 1000; i++) first.push_back(Float64());
    Seed(seed);
    for (int i = 0; i < 1000; i++) {
      const double v = Float64();
      ASSERT_EQ(v, first[i]) << "seed " << seed << " draw " << i;
      ASSERT_GE(v, 0.0);
      ASSERT_LT(v, 1.0);
    }
  }
}

TEST(Rand, DifferentSeedsDiffer) {
  Source a(1), b(2);
  int same = 0;
  for (int i = 0; i < 100; i++) same += a.Uint64() == b.Uint64();
  EXPECT_EQ(same, 0);
}

TEST(Rand, DrawsCoverTheInterval) {
  // Ten equal bins over 100000 seeded draws: each gets close to a tenth.
  Source s(7);
  int bins[10] = {};
  // Float64 is below 1, so the bin index is at most 9.
  for (int i = 0; i < 100000; i++) bins[static_cast<int>(s.Float64() * 10)]++;
  for (int b : bins) {
    EXPECT_GT(b, 9000);
    EXPECT_LT(b, 11000);
  }
}

TEST(Rand, ConcurrentDrawsAreLocked) {
  // Under the lock, four tasks together draw exactly the seeded sequence's first values.
  Seed(99);
  std::vector<double> want;
  for (int i = 0; i < 4000; i++) want.push_back(Float64());
  Seed(99);
  std::vector<std::vector<double>> got(4);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 1000; i++) got[t].push_back(Float64());
    });
  for (auto& t : ts) t.join();
  std::vector<double> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  std::sort(want.begin(), want.end());
  // Both sides are sorted because thread interleaving decides who gets which draw. A torn or
  // duplicated state update would change the values themselves.
  EXPECT_EQ(all, want);
}

}  // namespace
}  // namespace zr::platform::rand
