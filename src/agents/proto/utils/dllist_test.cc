/*
 * Tests List for every type in ElemTypes: ring order after pushes, forced pushes, moves and
 * removals, slot reuse, capacity one, the panic text of each misuse, and a long random run checked
 * against a std::deque. Order reads a list from back to front through Prev, so every order check
 * also checks that Prev stops at the front. The last test checks that the u64dllist and
 * stringdllist variants store and return their values.
 */
#include "agents/proto/utils/dllist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>

#include "agents/proto/utils/stringdllist/stringdllist.h"
#include "agents/proto/utils/testing_values.h"
#include "agents/proto/utils/u64dllist/u64dllist.h"

namespace zr::agents::proto::utils {
namespace {

using fixtures::ElemTypes;
using fixtures::V;

template <class T>
std::vector<T> Order(const List<T>& l) {
  std::vector<T> out;
  // Walking from Back with Prev and then reversing gives oldest first, so a wrong prev link shows
  // up as a wrong order.
  for (IdxType i = l.Back(); i != kNoIdx; i = l.Prev(i)) out.push_back(l.Get(i));
  std::reverse(out.begin(), out.end());
  return out;
}

template <class F>
void ExpectPanic(F f, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "no panic, wanted " << text;
  } catch (const Panic& e) {
    EXPECT_EQ(e.Text(), text);
  }
}

template <class T>
class ListTest : public ::testing::Test {};
TYPED_TEST_SUITE(ListTest, ElemTypes);

TYPED_TEST(ListTest, PushForceMoveRemove) {
  using T = TypeParam;
  // Capacity 3 is full after three pushes, so the ForceBack below takes the full-list path.
  List<T> l(3);
  EXPECT_TRUE(l.IsEmpty());
  EXPECT_EQ(l.Front(), kNoIdx);
  EXPECT_EQ(l.Back(), kNoIdx);
  const IdxType i10 = l.PushBack(V<T>(10));
  l.PushBack(V<T>(20));
  const IdxType i30 = l.PushBack(V<T>(30));
  EXPECT_TRUE(l.IsFull());
  EXPECT_EQ(l.SpaceLeft(), 0u);
  EXPECT_EQ(l.Front(), i10);
  EXPECT_EQ(l.Back(), i30);
  EXPECT_EQ(l.Prev(i10), kNoIdx);

  // The freed front slot is reused at once.
  const auto r = l.ForceBack(V<T>(40));
  // On a full list ForceBack writes into the front's slot and turns the ring, so the new element
  // reuses index i10 and the value 10 comes back.
  EXPECT_EQ(r.index, i10);
  EXPECT_EQ(r.removed, i10);
  EXPECT_EQ(r.removed_value, V<T>(10));
  EXPECT_EQ(Order(l), (std::vector<T>{V<T>(20), V<T>(30), V<T>(40)}));

  l.MoveToBack(l.Front());  // the ring turns
  EXPECT_EQ(Order(l), (std::vector<T>{V<T>(30), V<T>(40), V<T>(20)}));
  // Moving the newest element changes nothing.
  l.MoveToBack(l.Back());
  EXPECT_EQ(Order(l), (std::vector<T>{V<T>(30), V<T>(40), V<T>(20)}));
  l.MoveToBack(r.index);  // 40, from the middle
  EXPECT_EQ(Order(l), (std::vector<T>{V<T>(30), V<T>(20), V<T>(40)}));

  // Removal in the middle; the freed slot takes the next push.
  const IdxType mid = l.Prev(l.Back());
  // Remove puts mid on the free list at position length_, which is where the next PushBack reads,
  // so that push gets mid back.
  EXPECT_EQ(l.Remove(mid), V<T>(20));
  EXPECT_EQ(Order(l), (std::vector<T>{V<T>(30), V<T>(40)}));
  EXPECT_EQ(l.SpaceLeft(), 1u);
  EXPECT_EQ(l.PushBack(V<T>(50)), mid);
  EXPECT_EQ(Order(l), (std::vector<T>{V<T>(30), V<T>(40), V<T>(50)}));

  // A fresh list has room, so nothing is removed: removed is kNoIdx and removed_value is a default
  // T.
  const auto none = List<T>(2).ForceBack(V<T>(1));
  EXPECT_EQ(none.removed, kNoIdx);
  EXPECT_EQ(none.removed_value, T{});

  l.Init();
  EXPECT_TRUE(l.IsEmpty());
  EXPECT_EQ(l.Cap(), 3u);
  EXPECT_TRUE(Order(l).empty());
}

TYPED_TEST(ListTest, CapacityOne) {
  using T = TypeParam;
  List<T> l(1);
  const IdxType i = l.PushBack(V<T>(1));
  // The only element is both front and back, so MoveToBack returns at once.
  l.MoveToBack(i);
  // ForceBack on a full one-slot list replaces the value in place, keeping the index.
  const auto r = l.ForceBack(V<T>(2));
  EXPECT_EQ(r.index, i);
  EXPECT_EQ(r.removed_value, V<T>(1));
  EXPECT_EQ(Order(l), std::vector<T>{V<T>(2)});
  EXPECT_EQ(l.Remove(i), V<T>(2));
  EXPECT_EQ(l.Front(), kNoIdx);
  // The second Remove finds the node's next at kNoIdx, i.e. free, and panics.
  ExpectPanic([&] { l.Remove(i); }, "Remove and item not present");
}

TYPED_TEST(ListTest, Misuse) {
  using T = TypeParam;
  ExpectPanic([] { List<T> l(0); }, "invalid list capacity");
  List<T> l(2);
  // On an empty list first_ is kNoIdx, beyond the capacity, so even the lookup of the front fails
  // with the range text.
  ExpectPanic([&] { l.MoveToBack(0); }, "list index out of range");  // empty
  const IdxType a = l.PushBack(V<T>(1));
  // The first push uses node 0, so 1 - a is 1: within capacity 2 but not made yet, which counts as
  // a free node.
  ExpectPanic([&] { l.Get(1 - a); }, "Get with invalid idx");  // a free node not made yet
  ExpectPanic([&] { l.Remove(1 - a); }, "Remove and item not present");
  // 2 equals the capacity, so it is out of range rather than free.
  ExpectPanic([&] { l.Get(2); }, "list index out of range");
  ExpectPanic([&] { l.Remove(7); }, "list index out of range");
  l.PushBack(V<T>(2));
  ExpectPanic([&] { l.PushBack(V<T>(3)); }, "PushBack on a full list");
  l.Remove(a);
  // Node a stays made after Remove, so Get passes the range check and fails its own free-node
  // check.
  ExpectPanic([&] { l.Get(a); }, "Get with invalid idx");  // a free node
  l.PushBack(V<T>(4));
  l.Remove(l.Back());
  // Cap() - 1 - Front() is 2 - 1 - 1 = 0, the node just freed; its next is kNoIdx, so the lookup
  // of that link fails before anything is relinked, and the order checked below is unchanged.
  ExpectPanic([&] { l.MoveToBack(l.Cap() - 1 - l.Front()); }, "list index out of range");  // a free slot
  EXPECT_EQ(Order(l), std::vector<T>{V<T>(2)});
}

// Random operations against a reference deque (front = oldest).
TYPED_TEST(ListTest, MatchesReference) {
  using T = TypeParam;
  for (IdxType cap : {1u, 2u, 5u, 64u}) {
    List<T> l(cap);
    std::deque<std::pair<IdxType, T>> ref;
    // Seeding with the capacity makes every run repeatable.
    std::mt19937 rng(cap);
    for (uint64_t step = 0; step < 3000; ++step) {
      const auto pick = [&] { return ref.begin() + rng() % ref.size(); };
      switch (rng() % 4) {
        case 0: {
          const auto r = l.ForceBack(V<T>(step));
          // A full list must evict exactly the reference's oldest element and return its index and
          // value.
          if (ref.size() == cap) {
            EXPECT_EQ(r.removed, ref.front().first);
            EXPECT_EQ(r.removed_value, ref.front().second);
            ref.pop_front();
          }
          ref.emplace_back(r.index, V<T>(step));
          break;
        }
        case 1:
          if (!ref.empty()) {
            auto it = pick();
            l.MoveToBack(it->first);
            auto e = *it;
            ref.erase(it);
            ref.push_back(e);
          }
          break;
        case 2:
          if (!ref.empty()) {
            auto it = pick();
            EXPECT_EQ(l.Remove(it->first), it->second);
            ref.erase(it);
          }
          break;
        default:
          if (!l.IsFull()) ref.emplace_back(l.PushBack(V<T>(step)), V<T>(step));
      }
      ASSERT_EQ(l.Len(), ref.size());
      std::vector<T> want;
      for (const auto& e : ref) want.push_back(e.second);
      ASSERT_EQ(Order(l), want) << "cap " << cap << " step " << step;
      // Len, order and Front are checked after every step, so a mismatch is reported at the step
      // that causes it.
      ASSERT_EQ(l.Front(), ref.empty() ? kNoIdx : ref.front().first);
    }
  }
}

TEST(ListVariantsTest, PackagesNameTheTypes) {
  u64dllist::List a = u64dllist::New(4);
  stringdllist::List b = stringdllist::New(4);
  a.PushBack(7);
  b.PushBack("seven");
  EXPECT_EQ(a.Get(a.Front()), 7u);
  EXPECT_EQ(b.Get(b.Front()), "seven");
}

}  // namespace
}  // namespace zr::agents::proto::utils
