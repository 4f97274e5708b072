#include "agents/proto/utils/lru.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <random>
#include <utility>
#include <vector>

#include "agents/proto/utils/stringlru/stringlru.h"
#include "agents/proto/utils/testing_values.h"
#include "agents/proto/utils/u64dllist/u64dllist.h"
#include "agents/proto/utils/u64lru/u64lru.h"
#include "testing/sanitizers.h"

namespace zr::agents::proto::utils {
namespace {

using fixtures::ElemTypes;
using fixtures::V;

template <class T>
class LruTest : public ::testing::Test {};
TYPED_TEST_SUITE(LruTest, ElemTypes);

TYPED_TEST(LruTest, PushEvictRefresh) {
  using T = TypeParam;
  using L = Lru<T>;
  L s(2);
  struct Step {
    uint64_t push, evicted;  // evicted 0: the empty value
    uint8_t result;
  };
  const std::vector<Step> steps = {
      {1, 0, L::kAdded}, {2, 0, L::kAdded}, {1, 0, L::kKnown}, {3, 2, L::kReplaced}, {4, 1, L::kReplaced},
  };
  for (const auto& st : steps) {
    const auto r = s.Push(V<T>(st.push));
    EXPECT_EQ(r.result, st.result) << st.push;
    EXPECT_EQ(r.evicted, st.evicted == 0 ? T{} : V<T>(st.evicted)) << st.push;
  }
  EXPECT_EQ(s.Len(), 2u);
  EXPECT_EQ(s.Cap(), 2u);

  EXPECT_FALSE(s.Evict(V<T>(1)));
  EXPECT_FALSE(s.Refresh(V<T>(1)));
  EXPECT_EQ(s.Len(), 2u);
  EXPECT_TRUE(s.Refresh(V<T>(3)));  // 3 is newest, 4 the oldest now
  EXPECT_EQ(s.Push(V<T>(5)).evicted, V<T>(4));
  EXPECT_TRUE(s.Evict(V<T>(3)));
  EXPECT_FALSE(s.Evict(V<T>(3)));
  EXPECT_EQ(s.Len(), 1u);
  EXPECT_EQ(s.Push(V<T>(6)).result, L::kAdded);
  EXPECT_EQ(s.Push(V<T>(5)).result, L::kKnown);
}

TEST(U64LruTest, StringNewestFirst) {
  u64lru::Lru s = u64lru::New(2);
  EXPECT_EQ(s.String(), "");
  s.Push(1);
  s.Push(2);
  s.Push(1);
  s.Push(3);
  EXPECT_EQ(s.String(), "3 1");
  stringlru::Lru t = stringlru::New(3);
  EXPECT_EQ(t.Push("").result, stringlru::Lru::kAdded);  // the empty text is a value like any other
  EXPECT_EQ(t.Push("").result, stringlru::Lru::kKnown);
}

// Random operations over a key space larger than the capacity, against a reference deque; the
// small capacities make most index slots collide, which exercises the backward-shift deletion.
// Refreshes go by value, or by the index the value's last Push gave, which may be stale by then.
TYPED_TEST(LruTest, MatchesReference) {
  using T = TypeParam;
  using L = Lru<T>;
  for (IdxType cap : {1u, 2u, 7u, 100u, 1000u}) {
    L s(cap);
    std::deque<T> ref;  // front = oldest
    std::vector<std::pair<T, IdxType>> pushedAt;
    std::mt19937 rng(cap);
    for (int step = 0; step < 4000; ++step) {
      const T v = V<T>(rng() % (cap * 3 + 2));
      const auto it = std::find(ref.begin(), ref.end(), v);
      switch (rng() % 4) {
        case 0: {
          const auto r = s.Push(v);
          pushedAt.emplace_back(v, r.index);
          if (it != ref.end()) {
            ASSERT_EQ(r.result, L::kKnown);
            ref.erase(it);
          } else if (ref.size() == cap) {
            ASSERT_EQ(r.result, L::kReplaced);
            ASSERT_EQ(r.evicted, ref.front());
            ref.pop_front();
          } else {
            ASSERT_EQ(r.result, L::kAdded);
          }
          ref.push_back(v);
          break;
        }
        case 1:
          ASSERT_EQ(s.Evict(v), it != ref.end());
          if (it != ref.end()) ref.erase(it);
          break;
        case 2: {
          IdxType at = kNoIdx;
          for (const auto& [p, i] : pushedAt)
            if (p == v) at = i;
          const IdxType got = s.RefreshAt(at, v);
          ASSERT_EQ(got != kNoIdx, it != ref.end());
          if (it != ref.end()) {
            ref.erase(it);
            ref.push_back(v);
            pushedAt.emplace_back(v, got);
          }
          break;
        }
        default:
          ASSERT_EQ(s.Refresh(v), it != ref.end());
          if (it != ref.end()) {
            ref.erase(it);
            ref.push_back(v);
          }
      }
      ASSERT_EQ(s.Len(), ref.size()) << "cap " << cap << " step " << step;
      if (pushedAt.size() > 64) pushedAt.erase(pushedAt.begin(), pushedAt.begin() + 32);
    }
    // Draining by evicting from the oldest checks every remaining value is still found.
    for (const auto& v : ref) ASSERT_TRUE(s.Evict(v));
    EXPECT_EQ(s.Len(), 0u);
  }
}

TEST(LruTest, CapacityZeroPanics) { EXPECT_THROW(u64lru::New(0), Panic); }

// Fills lists and sets of the largest capacities with many values in a process whose address
// space is limited far below what their capacities would take; exits 0 when they hold them all.
[[noreturn]] void FillLargestInLimitedAddressSpace() {
  const rlimit lim{512u << 20, 512u << 20};
  if (setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(2);
  u64dllist::List list(kNoIdx);
  u64lru::Lru set(kNoIdx);
  stringlru::Lru names(kNoIdx);
  u64lru::Lru digests(kMaxLruCapacity);
  constexpr uint64_t kValues = 200000;
  for (uint64_t v = 1; v <= kValues; ++v) {
    list.PushBack(v);
    set.Push(v);
    names.Push(std::to_string(v));
    digests.Push(v);
  }
  const bool held = list.Len() == kValues && set.Len() == kValues && names.Len() == kValues &&
                    digests.Len() == kValues && set.Refresh(1) && names.Refresh("1") && digests.Evict(kValues);
  std::_Exit(held ? 0 : 3);
}

// A capacity is a bound, not a reservation: memory follows what is held.
TEST(LruTest, LargestCapacitiesTakeMemoryAsTheyFill) {
  if (zr::testing::kAddressSanitizer)
    GTEST_SKIP() << "an address-space limit leaves no room for the sanitizer's shadow memory";
  EXPECT_EXIT(FillLargestInLimitedAddressSpace(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zr::agents::proto::utils
