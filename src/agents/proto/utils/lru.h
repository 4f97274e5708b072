#pragma once
// A least-recently-used set of bounded capacity over List: pushing a new value into a full set
// pushes the oldest one out. The value-to-node index is an open-addressing table of node indices
// (load at most 1/4, linear probing, deletion by backward shift, so no tombstones). Like the list,
// the table grows (doubling) as the set fills, up to the size the capacity needs, so memory
// follows the most values ever held and a warm set allocates nothing. Not thread-safe.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "agents/proto/utils/dllist.h"

namespace zr::agents::proto::utils {

// The largest capacity whose full set keeps its index table at load 1/4 (2^32 slots at most);
// users that take a capacity from outside refuse larger ones.
inline constexpr IdxType kMaxLruCapacity = kNoIdx / 4;

template <class T>
class Lru {
 public:
  using ElemType = T;
  using Key = std::conditional_t<std::is_same_v<T, std::string>, std::string_view, T>;

  // Results of Push.
  static constexpr uint8_t kAdded = 0;
  static constexpr uint8_t kKnown = 1;     // the value was already there and became the newest
  static constexpr uint8_t kReplaced = 2;  // added; the oldest value was pushed out

  struct PushResult {
    T evicted;  // the value pushed out, T{} (0, empty text) unless result is kReplaced
    uint8_t result;
    IdxType index;  // where the value is now, for RefreshAt
  };

  explicit Lru(IdxType capacity) : list_(capacity) {
    // Four slots per element keep most probe runs at one slot, so the probe loops rarely
    // mispredict (twice the cost per push at two slots); 2^32 slots at most, so a 32-bit hash
    // masked by the table size names the home slot.
    const uint64_t want = std::bit_ceil(uint64_t{capacity} * 4);
    maxSlots_ = want > (uint64_t{1} << 32) ? (uint64_t{1} << 32) : want;
    slots_.assign(std::min(maxSlots_, kFirstSlots), Slot{});
    mask_ = slots_.size() - 1;
  }

  PushResult Push(T value) {
    const uint32_t h = Hash(value);
    const auto [s, found] = Find(value, h);
    if (found) {
      const IdxType i = slots_[s].idx;
      list_.MoveToBack(i);
      return {T{}, kKnown, i};
    }
    if (!list_.IsFull()) {
      IdxType i;
      if ((uint64_t{list_.Len()} + 1) * 4 > slots_.size() && slots_.size() < maxSlots_) {
        Grow();
        Insert(i = list_.PushBack(std::move(value)), h);  // s named a slot of the old table
      } else {
        slots_[s] = Slot{i = list_.PushBack(std::move(value)), h};
      }
      return {T{}, kAdded, i};
    }
    const IdxType front = list_.Front();
    EraseSlot(SlotOf(front, Hash(list_.Get(front))));
    auto r = list_.ForceBack(std::move(value));
    Insert(r.index, h);  // the erase may have moved the empty slot Find saw
    return {std::move(r.removed_value), kReplaced, r.index};
  }

  // Removes value; false when it is not in the set.
  bool Evict(Key value) {
    const auto [s, found] = Find(value, Hash(value));
    if (!found) return false;
    const IdxType i = slots_[s].idx;
    EraseSlot(s);
    list_.Remove(i);
    return true;
  }

  // Makes value the newest; false when it is not in the set.
  bool Refresh(Key value) {
    const auto [s, found] = Find(value, Hash(value));
    if (!found) return false;
    list_.MoveToBack(slots_[s].idx);
    return true;
  }

  // Refresh(value) without the lookup while value is still at i, where a Push put it; the index
  // value is at, kNoIdx (and nothing done) when it is not in the set.
  IdxType RefreshAt(IdxType i, Key value) {
    if (!list_.Holds(i) || Key(list_.Get(i)) != value) {
      const auto [s, found] = Find(value, Hash(value));
      if (!found) return kNoIdx;
      i = slots_[s].idx;
    }
    list_.MoveToBack(i);
    return i;
  }

  IdxType Len() const { return list_.Len(); }
  IdxType Cap() const { return list_.Cap(); }

  // The values from newest to oldest in decimal, separated by single spaces.
  std::string String() const requires std::is_same_v<T, uint64_t> {
    std::string out;
    for (IdxType i = list_.Back(); i != kNoIdx; i = list_.Prev(i)) {
      if (!out.empty()) out += ' ';
      out += std::to_string(list_.Get(i));
    }
    return out;
  }

 private:
  struct Slot {
    IdxType idx = kNoIdx;  // kNoIdx: empty
    uint32_t hash = 0;     // of the value at idx, to skip most key comparisons and to find its home
  };

  // The table a new set starts with.
  static constexpr uint64_t kFirstSlots = 16;

  // Doubles the table; every member goes to its home in the new one (the stored hash names it).
  [[gnu::noinline]] void Grow() {
    std::vector<Slot> old(slots_.size() * 2, Slot{});
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.idx != kNoIdx) Insert(slot.idx, slot.hash);
    }
  }

  static uint32_t Hash(Key v) {
    uint64_t x;
    if constexpr (std::is_same_v<Key, std::string_view>) {
      x = std::hash<std::string_view>{}(v);
    } else {
      x = static_cast<uint64_t>(v);
    }
    // Murmur3's finaliser spreads sequential keys (ports, counters) over the whole table.
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return static_cast<uint32_t>(x);
  }

  // The slot holding v, or the empty slot that ends its probe run.
  std::pair<uint64_t, bool> Find(Key v, uint32_t h) const {
    for (uint64_t s = h & mask_;; s = (s + 1) & mask_) {
      const Slot& slot = slots_[s];
      if (slot.idx == kNoIdx) return {s, false};
      if (slot.hash == h && Key(list_.Get(slot.idx)) == v) return {s, true};
    }
  }

  // The slot holding node i, whose value hashes to h; i is in the set.
  uint64_t SlotOf(IdxType i, uint32_t h) const {
    uint64_t s = h & mask_;
    while (slots_[s].idx != i) s = (s + 1) & mask_;
    return s;
  }

  void Insert(IdxType i, uint32_t h) {
    uint64_t s = h & mask_;
    while (slots_[s].idx != kNoIdx) s = (s + 1) & mask_;
    slots_[s] = Slot{i, h};
  }

  // Empties slot s and moves later members of its probe run back, so every member stays reachable
  // from its home slot without tombstones.
  void EraseSlot(uint64_t s) {
    for (uint64_t j = s;;) {
      j = (j + 1) & mask_;
      if (slots_[j].idx == kNoIdx) break;
      const uint64_t home = slots_[j].hash & mask_;
      // Slot j stays when its home lies cyclically in (s, j].
      const bool stays = s <= j ? (s < home && home <= j) : (s < home || home <= j);
      if (stays) continue;
      slots_[s] = slots_[j];
      s = j;
    }
    slots_[s] = Slot{};
  }

  List<T> list_;
  std::vector<Slot> slots_;
  uint64_t maxSlots_ = 0;  // the table for a full set
  uint64_t mask_ = 0;
};

}  // namespace zr::agents::proto::utils
