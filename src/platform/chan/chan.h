#pragma once
// Bounded channels between tasks, with Go's semantics but for the crash on a send to a closed
// channel: Send and TrySend return false there and the value is dropped.
//
//   auto ch = chan::Make<Sample>(400);   // 0 = unbuffered: a Send waits for its receiver
//   ch->Send(std::move(s));              // blocks while full; false once closed
//   ch->TrySend(std::move(s));           // false when full or closed; s is kept then
//   std::optional<Sample> v = ch->Recv(); // nullopt once closed and drained
//
// A value is handed straight to a parked receiver; a sender or receiver touches the other side's
// wake-up (a futex) only when that side is parked, so a busy channel costs one lock per operation.
//
// A producer that sends a burst (over one channel or several) may hold the wake-ups back:
//
//   chan::DeferredWakes wakes;
//   for (auto& e : burst) out->Send(e, wakes);   // a parked receiver gets its value now ...
//   wakes.Flush();                               // ... and is woken here, once per burst
//
// Values sent after the hand-over go to the buffer (the receiver is no longer parked), so the
// woken receiver finds them all at once. The wake-ups are given before the producer itself
// waits on a full channel, so no receiver it depends on stays asleep.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/panic.h"
#include "platform/sync/lock.h"
#include "platform/sync/mutex.h"
#include "platform/sync/parker.h"

namespace zr::platform::chan {

class Select;
class Signal;

namespace internal {

// One parked thread: a Recv, or a Select over several cases. The first case to claim it
// completes the wait; the others see the claim and pass it by.
struct Waiter {
  static constexpr int kUnclaimed = -1;
  sync::Parker parker;
  std::atomic<int> claim{kUnclaimed};
  bool TryClaim(int index) {
    int expected = kUnclaimed;
    return claim.compare_exchange_strong(expected, index, std::memory_order_acq_rel);
  }
};

template <class T>
struct RecvNode {
  Waiter* waiter = nullptr;
  int index = 0;
  std::optional<T> value;  // set by the claiming sender
  bool closed = false;     // set by the claiming Close
  RecvNode* prev = nullptr;
  RecvNode* next = nullptr;
  bool queued = false;
};

template <class T>
struct SendNode {
  sync::Parker* parker = nullptr;
  T* value = nullptr;  // the parked sender's value, moved out by the receiver
  bool ok = false;
  SendNode* prev = nullptr;
  SendNode* next = nullptr;
  bool queued = false;
};

enum class Enqueued { kQueued, kClaimedSelf, kAlreadyClaimed };

struct Unit {};

// Parkers to wake once the channel's lock is let go. Past a few, the rest are woken at once
// (under the lock), which is rare: each is a parked peer.
class WakeList {
 public:
  WakeList() = default;
  WakeList(const WakeList&) = delete;
  WakeList& operator=(const WakeList&) = delete;
  ~WakeList() { WakeAll(); }
  void Add(sync::Parker* p) {
    if (!p) return;
    if (n_ < parkers_.size()) {
      parkers_[n_++] = p;
    } else {
      p->Wake();
    }
  }
  void WakeAll() {
    for (std::size_t i = 0; i < n_; i++) parkers_[i]->Wake();
    n_ = 0;
  }

 private:
  std::array<sync::Parker*, 8> parkers_{};
  std::size_t n_ = 0;
};

// Intrusive FIFO of nodes that live on the parked threads' stacks.
template <class Node>
class WaitQueue {
 public:
  bool Empty() const { return head_ == nullptr; }
  Node* Front() const { return head_; }
  void PushBack(Node* n) {
    n->prev = tail_;
    n->next = nullptr;
    (tail_ ? tail_->next : head_) = n;
    tail_ = n;
    n->queued = true;
  }
  void Remove(Node* n) {
    if (!n->queued) return;
    (n->prev ? n->prev->next : head_) = n->next;
    (n->next ? n->next->prev : tail_) = n->prev;
    n->prev = n->next = nullptr;
    n->queued = false;
  }
  Node* PopFront() {
    Node* n = head_;
    if (n) Remove(n);
    return n;
  }

 private:
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
};

}  // namespace internal

template <class T>
class Chan;

// Wake-ups of receivers handed values by Send/TrySend with this list, given on Flush, on
// destruction, or before one of those sends waits for room. One list per producer thread.
class DeferredWakes {
 public:
  DeferredWakes() = default;
  DeferredWakes(const DeferredWakes&) = delete;
  DeferredWakes& operator=(const DeferredWakes&) = delete;
  void Flush() { list_.WakeAll(); }

 private:
  template <class T>
  friend class Chan;
  internal::WakeList list_;
};

// What TryRecv found.
template <class T>
struct TryRecvResult {
  std::optional<T> value;  // the value received, if any
  bool empty = false;      // open, nothing to receive now
  bool closed = false;     // closed and drained
};

template <class T>
class Chan {
 public:
  explicit Chan(std::size_t cap) : cap_(cap), buf_(cap ? std::allocator<T>().allocate(cap) : nullptr) {}
  ~Chan() {
    for (std::size_t i = 0; i < count_; i++) std::destroy_at(&buf_[(head_ + i) % cap_]);
    if (buf_) std::allocator<T>().deallocate(buf_, cap_);
  }
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks while the channel is full (unbuffered: until a receiver takes the value). False when
  // the channel is closed, before or during the wait; the value is dropped then.
  bool Send(T v) {
    DeferredWakes wakes;  // woken once the lock is let go
    return Send(std::move(v), wakes);
  }
  // Send whose wake-up of a parked receiver waits for deferred.Flush (or for this or a later
  // send with deferred to wait for room).
  bool Send(T v, DeferredWakes& deferred) {
    sync::UniqueLock lock(mu_);
    if (PutLocked(std::span<T>(&v, 1), 0, deferred.list_) == 1) return true;
    if (closed_) return false;
    return ParkSendLocked(v, lock, deferred.list_);
  }

  // Never waits. False when full (unbuffered: no receiver waiting) or closed; v is left
  // untouched then.
  bool TrySend(T&& v) {
    DeferredWakes wakes;
    return TrySend(std::move(v), wakes);
  }
  // TrySend whose wake-up of a parked receiver waits for deferred.Flush.
  bool TrySend(T&& v, DeferredWakes& deferred) {
    sync::MutexLock lock(mu_);
    return PutLocked(std::span<T>(&v, 1), 0, deferred.list_) == 1;
  }
  bool TrySend(const T& v) {
    T copy(v);
    return TrySend(std::move(copy));
  }

  // Send of each value in order, with one lock (and at most one wake-up per parked receiver) for
  // as many as fit at once. Returns how many were sent: fewer than all when the channel closed.
  std::size_t SendBatch(std::span<T> values) { return SendRun(values); }

  // Sends the leading values that fit without waiting; returns how many. The others are left
  // untouched.
  std::size_t TrySendBatch(std::span<T> values) { return TrySendRun(values); }

  // SendBatch and TrySendBatch of copies, the values left as they are: a copy made where it goes
  // costs less than one made ahead and moved in.
  std::size_t SendCopies(std::span<const T> values) { return SendRun(values); }
  std::size_t TrySendCopies(std::span<const T> values) { return TrySendRun(values); }

  // Blocks until a value arrives; nullopt once the channel is closed and drained.
  std::optional<T> Recv() {
    sync::UniqueLock lock(mu_);
    if (ReadyLocked()) {
      sync::Parker* wake = nullptr;
      std::optional<T> v = TakeLocked(&wake);
      lock.unlock();
      if (wake) wake->Wake();
      return v;
    }
    internal::Waiter w;
    internal::RecvNode<T> node;
    node.waiter = &w;
    recvq_.PushBack(&node);
    lock.unlock();
    w.parker.Park();
    if (node.closed) return std::nullopt;
    return std::move(node.value);
  }

  // Never waits.
  TryRecvResult<T> TryRecv() {
    TryRecvResult<T> r;
    sync::UniqueLock lock(mu_);
    if (!ReadyLocked()) {
      r.empty = true;
      return r;
    }
    sync::Parker* wake = nullptr;
    r.value = TakeLocked(&wake);
    r.closed = !r.value;
    lock.unlock();
    if (wake) wake->Wake();
    return r;
  }

  // Blocks like Recv, then appends to out every value available at once, up to max (at least 1),
  // under one lock. Returns how many were appended; 0 once the channel is closed and drained.
  std::size_t RecvBatch(std::vector<T>& out, std::size_t max) {
    if (max == 0) max = 1;
    sync::UniqueLock lock(mu_);
    std::size_t n = 0;
    if (!ReadyLocked()) {
      lock.unlock();
      std::optional<T> first = Recv();
      if (!first) return 0;
      out.push_back(std::move(*first));
      n = 1;
      lock.lock();
    }
    internal::WakeList wakes;  // senders whose values moved; woken after the lock is let go
    while (n < max) {
      if (count_ > 0) {
        n += TakeRunLocked(out, max - n, wakes);
      } else if (!sendq_.Empty()) {
        // Unbuffered: straight from a parked sender.
        sync::Parker* wake = nullptr;
        out.push_back(std::move(*TakeLocked(&wake)));
        wakes.Add(wake);
        n++;
      } else {
        break;
      }
    }
    lock.unlock();
    return n;
  }

  // Wakes every parked receiver (they see the close once the buffer is drained) and every
  // parked sender (their Send returns false). Closing twice is a programming error.
  void Close() {
    if (!CloseIfOpen()) throw Panic("close of closed channel");
  }

  std::size_t Len() const {
    sync::MutexLock lock(mu_);
    return count_;
  }
  std::size_t Cap() const { return cap_; }
  // Whether Close was called (values may still be buffered).
  bool IsClosed() const {
    sync::MutexLock lock(mu_);
    return closed_;
  }

 private:
  friend class Select;
  friend class Signal;

  bool ReadyLocked() const REQUIRES(mu_) { return count_ > 0 || !sendq_.Empty() || closed_; }

  bool CloseIfOpen() {
    internal::WakeList wakes;
    sync::MutexLock lock(mu_);
    if (closed_) return false;
    closed_ = true;
    while (auto* n = recvq_.PopFront()) {
      if (!n->waiter->TryClaim(n->index)) continue;
      n->closed = true;
      wakes.Add(&n->waiter->parker);
    }
    while (auto* n = sendq_.PopFront()) {
      n->ok = false;
      wakes.Add(n->parker);
    }
    return true;
  }

  // Requires the lock. Puts values[i...] in order while the channel is open and a receiver waits
  // or there is room; returns the index of the first value not put (untouched).
  // A receiver parks only on an empty buffer, so once the parked ones have theirs, the rest go
  // to the buffer in runs.
  // SendBatch (V is T: the values are moved) and SendCopies (V is const T: copied).
  template <class V>
  std::size_t SendRun(std::span<V> values) {
    internal::WakeList wakes;  // woken once the lock is let go
    sync::UniqueLock lock(mu_);
    std::size_t i = 0;
    for (;;) {
      i = PutLocked(values, i, wakes);
      if (i == values.size() || closed_) return i;
      bool parked;
      if constexpr (std::is_const_v<V>) {
        T v(values[i]);
        parked = ParkSendLocked(v, lock, wakes);
      } else {
        parked = ParkSendLocked(values[i], lock, wakes);
      }
      if (!parked) return i;
      lock.lock();
      i++;
    }
  }
  template <class V>
  std::size_t TrySendRun(std::span<V> values) {
    internal::WakeList wakes;
    sync::MutexLock lock(mu_);
    return PutLocked(values, 0, wakes);
  }

  // V is T, whose values are moved, or const T, whose values are copied.
  template <class V>
  std::size_t PutLocked(std::span<V> values, std::size_t i, internal::WakeList& wakes) REQUIRES(mu_) {
    if (closed_) return i;
    for (; i < values.size() && !recvq_.Empty(); i++) {
      sync::Parker* p = HandOffLocked(values[i]);
      if (!p) break;
      wakes.Add(p);
    }
    return i + PushRunLocked(values.subspan(i));
  }

  // Requires the lock. Moves (const V: copies) the leading values that fit into the buffer, in at
  // most two runs (the ring wraps once); returns how many.
  template <class V>
  std::size_t PushRunLocked(std::span<V> values) REQUIRES(mu_) {
    const std::size_t n = std::min(values.size(), cap_ - count_);
    if (n == 0) return 0;
    std::size_t tail = head_ + count_;
    if (tail >= cap_) tail -= cap_;
    const std::size_t first = std::min(n, cap_ - tail);
    std::uninitialized_move_n(values.begin(), first, buf_ + tail);
    std::uninitialized_move_n(values.begin() + first, n - first, buf_);
    count_ += n;
    return n;
  }

  // Requires count_ > 0. Appends up to max buffered values to out, in at most two runs, then
  // moves as many parked senders' values in behind the rest (a sender parks only on a full
  // buffer, so each value taken frees the room of one); returns how many were appended.
  std::size_t TakeRunLocked(std::vector<T>& out, std::size_t max, internal::WakeList& wakes) REQUIRES(mu_) {
    const std::size_t n = std::min(max, count_);
    const std::size_t first = std::min(n, cap_ - head_);
    T* a = buf_ + head_;
    out.insert(out.end(), std::make_move_iterator(a), std::make_move_iterator(a + first));
    out.insert(out.end(), std::make_move_iterator(buf_), std::make_move_iterator(buf_ + (n - first)));
    std::destroy_n(a, first);
    std::destroy_n(buf_, n - first);
    head_ += n;
    if (head_ >= cap_) head_ -= cap_;
    count_ -= n;
    for (std::size_t k = 0; k < n; k++) {
      sync::Parker* p = RefillLocked();
      if (p == nullptr) break;
      wakes.Add(p);
    }
    return n;
  }

  // Requires the lock, and lets it go. Parks the sender of v, full channel, until a receiver
  // takes v (true) or the channel closes (false). The receivers handed values so far are woken
  // first: they may be the ones to make room.
  bool ParkSendLocked(T& v, sync::UniqueLock<sync::Mutex>& lock, internal::WakeList& wakes) REQUIRES(mu_) {
    sync::Parker parker;
    internal::SendNode<T> node;
    node.parker = &parker;
    node.value = &v;
    sendq_.PushBack(&node);
    lock.unlock();
    wakes.WakeAll();
    parker.Park();
    return node.ok;
  }

  void PushLocked(T v) REQUIRES(mu_) {
    std::construct_at(&buf_[(head_ + count_) % cap_], std::move(v));
    count_++;
  }

  // Requires the lock and room for one value. Moves the first parked sender's value into the
  // buffer; returns its parker, to be woken once the lock is let go, or nullptr when none waits.
  sync::Parker* RefillLocked() REQUIRES(mu_) {
    auto* s = sendq_.PopFront();
    if (s == nullptr) return nullptr;
    PushLocked(std::move(*s->value));
    s->ok = true;
    return s->parker;
  }

  // Gives v to the first parked receiver still waiting; returns its parker, to be woken once
  // the lock is let go, or nullptr when nobody waits.
  template <class V>
  sync::Parker* HandOffLocked(V& v) REQUIRES(mu_) {
    while (auto* n = recvq_.PopFront()) {
      // A Select parked here may already have been completed by another of its cases.
      if (!n->waiter->TryClaim(n->index)) continue;
      n->value.emplace(std::move(v));
      return &n->waiter->parker;
    }
    return nullptr;
  }

  // Requires ReadyLocked(). One value in order, or nullopt when closed and drained. A parked
  // sender whose value moved (into the buffer, or out when unbuffered) is returned in *wake.
  std::optional<T> TakeLocked(sync::Parker** wake) REQUIRES(mu_) {
    if (count_ > 0) {
      std::optional<T> v(std::move(buf_[head_]));
      std::destroy_at(&buf_[head_]);
      head_ = (head_ + 1) % cap_;
      count_--;
      if (sync::Parker* p = RefillLocked()) *wake = p;
      return v;
    }
    if (auto* s = sendq_.PopFront()) {
      std::optional<T> v(std::move(*s->value));
      s->ok = true;
      *wake = s->parker;
      return v;
    }
    return std::nullopt;
  }

  // Select support. Requires the lock.
  using Enqueued = internal::Enqueued;
  Enqueued EnqueueLocked(internal::RecvNode<T>& node) REQUIRES(mu_) {
    if (!ReadyLocked()) {
      recvq_.PushBack(&node);
      return Enqueued::kQueued;
    }
    // Became ready since the poll: complete the Select with this case unless another has.
    if (!node.waiter->TryClaim(node.index)) return Enqueued::kAlreadyClaimed;
    sync::Parker* wake = nullptr;
    node.value = TakeLocked(&wake);
    node.closed = !node.value;
    if (wake) wake->Wake();
    return Enqueued::kClaimedSelf;
  }

  mutable sync::Mutex mu_;
  const std::size_t cap_;
  T* const buf_;  // cap_ slots; count_ of them, from head_ on, hold values
  std::size_t head_ GUARDED_BY(mu_) = 0;
  std::size_t count_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  internal::WaitQueue<internal::RecvNode<T>> recvq_ GUARDED_BY(mu_);
  internal::WaitQueue<internal::SendNode<T>> sendq_ GUARDED_BY(mu_);
};

template <class T>
std::shared_ptr<Chan<T>> Make(std::size_t cap) {
  return std::make_shared<Chan<T>>(cap);
}

// A close-only channel: an event that happens once (shutdown, "stopped"). Copies share the same
// event, like copies of a Go channel value.
class Signal {
 public:
  Signal() : ch_(std::make_shared<Chan<internal::Unit>>(0)) {}
  // Idempotent: shutdown paths may close it from several places.
  void Close() { ch_->CloseIfOpen(); }
  bool IsClosed() const { return ch_->IsClosed(); }
  // Blocks until closed.
  void Wait() const { (void)ch_->Recv(); }

 private:
  friend class Select;
  std::shared_ptr<Chan<internal::Unit>> ch_;
};

// Waits on several receive cases and deadlines and runs exactly one ready case per Wait. Among
// ready cases the choice is uniformly random, so a flooded channel cannot starve a tick. Cases
// stay registered, so a loop may build the Select once and call Wait repeatedly.
//
//   chan::Select sel(clock);
//   sel.Recv(events, [&](std::optional<EventPtr> e) { ... });  // nullopt: closed and drained
//   sel.Recv(stop, [&] { ... });                               // a Signal
//   sel.Until(deadline, [&] { ... });
//   sel.Wait();
class Select {
 public:
  explicit Select(clock::Clock& clock = clock::Real()) : clock_(&clock) {}
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  // fn(std::optional<T>) gets the value, or nullopt once ch is closed and drained (then the case
  // is ready on every Wait; rebuild the Select without it). A null ch is never ready.
  template <class T, class F>
  Select& Recv(const std::shared_ptr<Chan<T>>& ch, F fn) {
    if (ch) cases_.push_back(std::make_unique<RecvCase<T, F>>(ch, std::move(fn)));
    return *this;
  }
  // fn() runs once s is closed.
  template <class F>
  Select& Recv(const Signal& s, F fn) {
    auto call = [fn = std::move(fn)](std::optional<internal::Unit>) mutable { fn(); };
    return Recv(s.ch_, std::move(call));
  }
  // fn() runs once the Select's clock reaches t.
  template <class F>
  Select& Until(clock::Time t, F fn) {
    cases_.push_back(std::make_unique<DeadlineCase<F>>(t, std::move(fn)));
    deadlines_++;
    return *this;
  }
  // fn() runs when no other case is ready: Wait never blocks.
  template <class F>
  Select& Default(F fn) {
    default_ = std::move(fn);
    return *this;
  }

  // Runs exactly one case: a ready one, else the default, else the first to become ready.
  void Wait() {
    const int n = static_cast<int>(cases_.size());
    if (n == 0 && !default_) throw Panic("select with no cases");
    Shuffle(n);
    clock::Time now{};
    if (deadlines_ > 0) now = clock_->Now();
    for (int i : order_) {
      if (cases_[i]->Poll(now)) {
        cases_[i]->Run();
        return;
      }
    }
    if (default_) {
      default_();
      return;
    }
    internal::Waiter w;
    int winner = internal::Waiter::kUnclaimed;
    int enqueued = 0;
    while (enqueued < n) {
      int i = order_[enqueued];
      internal::Enqueued r = cases_[i]->Enqueue(w, i);
      if (r == internal::Enqueued::kClaimedSelf) winner = i;
      if (r != internal::Enqueued::kQueued) break;
      enqueued++;
    }
    if (winner == internal::Waiter::kUnclaimed) winner = Park(w);
    for (int k = 0; k < enqueued; k++) cases_[order_[k]]->Dequeue();
    cases_[winner]->Run();
  }

 private:
  struct Case {
    virtual ~Case() = default;
    // Ready now: takes the value and returns true.
    virtual bool Poll(clock::Time now) = 0;
    virtual internal::Enqueued Enqueue(internal::Waiter& w, int index) = 0;
    virtual void Dequeue() = 0;
    virtual void Run() = 0;
    virtual const clock::Time* Deadline() const { return nullptr; }
  };

  template <class T, class F>
  struct RecvCase final : Case {
    RecvCase(std::shared_ptr<Chan<T>> c, F f) : ch(std::move(c)), fn(std::move(f)) {}
    bool Poll(clock::Time) override {
      TryRecvResult<T> r = ch->TryRecv();
      if (r.empty) return false;
      node.value = std::move(r.value);
      return true;
    }
    internal::Enqueued Enqueue(internal::Waiter& w, int index) override {
      node.waiter = &w;
      node.index = index;
      node.value.reset();
      node.closed = false;
      sync::MutexLock lock(ch->mu_);
      return ch->EnqueueLocked(node);
    }
    void Dequeue() override {
      sync::MutexLock lock(ch->mu_);
      ch->recvq_.Remove(&node);
    }
    void Run() override {
      std::optional<T> v = std::move(node.value);
      node.value.reset();
      fn(std::move(v));
    }
    std::shared_ptr<Chan<T>> ch;
    F fn;
    internal::RecvNode<T> node;
  };

  template <class F>
  struct DeadlineCase final : Case {
    DeadlineCase(clock::Time t, F f) : at(t), fn(std::move(f)) {}
    bool Poll(clock::Time now) override { return now >= at; }
    internal::Enqueued Enqueue(internal::Waiter&, int) override { return internal::Enqueued::kQueued; }
    void Dequeue() override {}
    void Run() override { fn(); }
    const clock::Time* Deadline() const override { return &at; }
    clock::Time at;
    F fn;
  };

  // Parks until a case claims w; returns that case.
  int Park(internal::Waiter& w) {
    int first = -1;
    for (int i = 0; i < static_cast<int>(cases_.size()); i++) {
      const clock::Time* d = cases_[i]->Deadline();
      if (d && (first < 0 || *d < *cases_[first]->Deadline())) first = i;
    }
    for (;;) {
      int c = w.claim.load(std::memory_order_acquire);
      if (c != internal::Waiter::kUnclaimed || first < 0) {
        // A claimer wakes the parker only after it has handed over the value.
        w.parker.Park();
        return w.claim.load(std::memory_order_acquire);
      }
      if (clock_->ParkUntil(w.parker, *cases_[first]->Deadline())) {
        return w.claim.load(std::memory_order_acquire);
      }
      if (w.TryClaim(first)) return first;
    }
  }

  // A uniformly random order of the cases; each thread has its own fixed-seed generator.
  void Shuffle(int n) {
    thread_local std::uint64_t state = 0x9E3779B97F4A7C15ull;
    order_.resize(n);
    std::iota(order_.begin(), order_.end(), 0);
    for (int i = n - 1; i > 0; i--) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      int j = static_cast<int>(state % static_cast<std::uint64_t>(i + 1));
      std::swap(order_[i], order_[j]);
    }
  }

  clock::Clock* clock_;
  std::vector<std::unique_ptr<Case>> cases_;
  std::vector<int> order_;
  int deadlines_ = 0;
  std::function<void()> default_;
};

}  // namespace zr::platform::chan
