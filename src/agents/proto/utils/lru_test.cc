#include "agents/proto/utils/lru.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>

#include "agents/proto/utils/stringlru/stringlru.h"
#include "agents/proto/utils/testing_values.h"
#include "agents/proto/utils/u64lru/u64lru.h"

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
TYPED_TEST(LruTest, MatchesReference) {
  using T = TypeParam;
  using L = Lru<T>;
  for (IdxType cap : {1u, 2u, 7u, 100u}) {
    L s(cap);
    std::deque<T> ref;  // front = oldest
    std::mt19937 rng(cap);
    for (int step = 0; step < 4000; ++step) {
      const T v = V<T>(rng() % (cap * 3 + 2));
      const auto it = std::find(ref.begin(), ref.end(), v);
      switch (rng() % 3) {
        case 0: {
          const auto r = s.Push(v);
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
        default:
          ASSERT_EQ(s.Refresh(v), it != ref.end());
          if (it != ref.end()) {
            ref.erase(it);
            ref.push_back(v);
          }
      }
      ASSERT_EQ(s.Len(), ref.size()) << "cap " << cap << " step " << step;
    }
    // Draining by evicting from the oldest checks every remaining value is still found.
    for (const auto& v : ref) ASSERT_TRUE(s.Evict(v));
    EXPECT_EQ(s.Len(), 0u);
  }
}

TEST(LruTest, CapacityZeroPanics) { EXPECT_THROW(u64lru::New(0), Panic); }

}  // namespace
}  // namespace zr::agents::proto::utils
