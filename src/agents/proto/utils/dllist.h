#pragma once
// A doubly linked list of bounded capacity whose nodes live in one array and are linked by index:
// it orders many short-lived keys (tracked connections, queued digests) by last use. The capacity
// is a bound, not a reservation: the array grows (doubling) only when every node made so far is
// in use, so memory follows the most elements ever held, and once the list has held that many
// nothing is allocated any more. Not thread-safe; each user guards its own instance.
//
// The used nodes form a ring: from the front (the oldest element) `next` leads towards newer ones
// and the front's `prev` is the back (the newest). Indices stay valid until the element is removed.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/panic.h"

namespace zr::agents::proto::utils {

using IdxType = uint32_t;
inline constexpr IdxType kNoIdx = 0xFFFFFFFF;  // no node

namespace detail {
[[noreturn]] [[gnu::cold]] [[gnu::noinline]] inline void Fail(const char* what) { throw Panic(what); }
}  // namespace detail

template <class T>
class List {
 public:
  using ElemType = T;

  struct ForceBackResult {
    IdxType index;    // where the value went
    IdxType removed;  // the front that had to go, kNoIdx when there was room
    T removed_value;  // its value, or T{} (0, empty text)
  };

  // capacity must be at least 1.
  explicit List(IdxType capacity) : capacity_(capacity) {
    if (capacity == 0) detail::Fail("invalid list capacity");
  }

  // Empties the list, keeping the nodes made so far.
  void Init() {
    for (IdxType i = 0; i < Made(); ++i) {
      freelist_[i] = i;
      node_[i] = tnode{};
    }
    first_ = kNoIdx;
    length_ = 0;
  }

  // Appends value as the newest element; the list must not be full.
  IdxType PushBack(T value) {
    if (length_ >= Cap()) detail::Fail("PushBack on a full list");
    if (length_ == Made()) MakeNode();
    const IdxType i = freelist_[length_];
    tnode& n = node_[i];
    n.val = std::move(value);
    if (first_ == kNoIdx) {
      n.prev = n.next = i;
      first_ = i;
    } else {
      const IdxType f = first_;
      const IdxType b = node_[f].prev;
      n.prev = b;
      n.next = f;
      node_[b].next = i;
      node_[f].prev = i;
    }
    ++length_;
    return i;
  }

  // PushBack, first removing the front when the list is full.
  ForceBackResult ForceBack(T value) {
    if (!IsFull()) return {PushBack(std::move(value)), kNoIdx, T{}};
    // Removing the front and pushing into the slot it frees is the same as giving the front the
    // new value and turning the ring by one.
    const IdxType i = first_;
    T removed = std::exchange(node_[i].val, std::move(value));
    first_ = node_[i].next;
    return {i, i, std::move(removed)};
  }

  // Makes the element at i the newest.
  void MoveToBack(IdxType i) {
    const IdxType f = first_;
    const IdxType b = At(f).prev;
    if (i == b) return;
    if (i == f) {
      first_ = node_[f].next;  // the ring turns by one
      return;
    }
    tnode& n = At(i);
    tnode& p = At(n.prev);  // a free node (next = kNoIdx) fails here
    tnode& x = At(n.next);
    p.next = n.next;
    x.prev = n.prev;
    n.next = f;
    node_[f].prev = i;
    n.prev = b;
    node_[b].next = i;
  }

  // Unlinks the element at i and returns its value.
  T Remove(IdxType i) {
    tnode& n = At(i, "Remove and item not present");
    if (length_ == 0 || n.next == kNoIdx) detail::Fail("Remove and item not present");
    --length_;
    freelist_[length_] = i;
    if (length_ == 0) {
      first_ = kNoIdx;
    } else {
      if (i == first_) first_ = n.next;
      node_[n.next].prev = n.prev;
      node_[n.prev].next = n.next;
    }
    n.next = kNoIdx;
    return std::move(n.val);
  }

  bool IsEmpty() const { return length_ == 0; }
  bool IsFull() const { return length_ == Cap(); }
  IdxType SpaceLeft() const { return Cap() - length_; }
  IdxType Len() const { return length_; }
  IdxType Cap() const { return capacity_; }
  // The oldest element, kNoIdx when empty.
  IdxType Front() const { return first_; }
  // The newest element, kNoIdx when empty.
  IdxType Back() const { return first_ == kNoIdx ? kNoIdx : node_[first_].prev; }
  // The next older element, kNoIdx for the front.
  IdxType Prev(IdxType i) const { return i == first_ || (i >= Made() && i < Cap()) ? kNoIdx : At(i).prev; }
  // Whether i names an element (false for a free node or one out of range).
  bool Holds(IdxType i) const { return i < Made() && node_[i].next != kNoIdx; }
  const T& Get(IdxType i) const {
    const tnode& n = At(i, "Get with invalid idx");
    if (n.next == kNoIdx) detail::Fail("Get with invalid idx");
    return n.val;
  }

 private:
  struct tnode {
    T val{};
    IdxType prev = kNoIdx;
    IdxType next = kNoIdx;  // kNoIdx: the slot is free
  };

  IdxType Made() const { return static_cast<IdxType>(node_.size()); }

  // Adds one free node; positions length_.. of freelist_ then name exactly it.
  [[gnu::noinline]] void MakeNode() {
    node_.emplace_back();
    freelist_.push_back(Made() - 1);
  }

  // The node at i; an index within the capacity but beyond the nodes made so far names a free
  // node, which fails with the caller's text for one.
  tnode& At(IdxType i, const char* free = "list index out of range") {
    if (i >= node_.size()) detail::Fail(i < Cap() ? free : "list index out of range");
    return node_[i];
  }
  const tnode& At(IdxType i, const char* free = "list index out of range") const {
    if (i >= node_.size()) detail::Fail(i < Cap() ? free : "list index out of range");
    return node_[i];
  }

  std::vector<tnode> node_;        // the nodes made so far, at most capacity_
  std::vector<IdxType> freelist_;  // as long as node_; positions length_.. hold the free indices
  IdxType capacity_;
  IdxType first_ = kNoIdx;
  IdxType length_ = 0;
};

}  // namespace zr::agents::proto::utils
