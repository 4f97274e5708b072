#include "agents/proto/pgsql/eventpool.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "platform/sync/lock.h"
#include "platform/sync/mutex.h"
#include "platform/sync/prefetch.h"

namespace zr::agents::proto::pgsql {

namespace {
// Capacity is what makes reuse pay.
constexpr size_t kKeep = kEventKeptBytes;
}  // namespace

// Here, where the pool takes the record, so that the take includes it.
void QueryEvent::reset(IdentitySource& id, const EventStart& start) NO_THREAD_SAFETY_ANALYSIS {
  // The counts first: letting go of a hold is a locked instruction, which waits for every store
  // before it, and the stores below go to lines that may still be on their way from a consumer's
  // core.
  id.giveTo(identity);
  stmt_.reset();
  query = 0;
  runtime = start.runtime;
  action.clear();
  textEmptyReason.clear();
  timestamp = start.timestamp;
  duration = pgsql::Duration{0};
  affectedRows = 0;
  warnings = 0;
  connectionId = start.connectionId;
  flags = 0;
  truncated = false;
  digestShared_ = tagsShared_ = false;
  boundWithheld_ = false;
  // Sealed holding little, the record's strings are as small as they were then, but for the text,
  // which a consumer may have made since; without tags its cold part needs nothing (its bound
  // values are read only while a text is pending, which only setBound starts, and that overwrites
  // them).
  if (sealed_ && !sealedLarge_ && !coldTags_ && text_.capacity() <= kKeep) [[likely]] {
    verb.clear();
    errors.clear();
    digest_.clear();
    text_.clear();
  } else {
    trim();
  }
  sealed_ = sealedLarge_ = coldBound_ = false;
  pendingText_.store(false, std::memory_order_relaxed);
}

void QueryEvent::trim() NO_THREAD_SAFETY_ANALYSIS {
  auto clear = [](std::string& s) {
    if (s.capacity() > kKeep) {
      std::string().swap(s);
    } else {
      s.clear();
    }
  };
  const bool small = sealed_ && !sealedLarge_;
  auto clearKept = [&](std::string& s) {
    if (small) {
      s.clear();
    } else {
      clear(s);
    }
  };
  clearKept(verb);
  clearKept(errors);
  clearKept(digest_);
  clear(text_);
  if (cold_ && (coldTags_ || !small)) {
    cold_->tags.clear();
    if (cold_->tags.capacity() > 64) std::vector<Tag>().swap(cold_->tags);
    BoundValues& b = cold_->bound;
    b.data.clear();
    if (b.data.capacity() > kKeep) std::vector<uint8_t>().swap(b.data);
    b.count = 0;
    b.valid = false;
  }
  coldTags_ = false;
}

namespace {

// Moves items between a task's own cache and the shared stock in batches, so the lock is taken
// once per kBatch items. Items beyond kMaxStock are handed to release.
template <class T, void (*Release)(T*)>
class Pool {
 public:
  static constexpr size_t kBatch = 32;
  static constexpr size_t kMaxStock = 4096;
  // How many takes ahead an item is warmed: a record last let go of on a consumer's core takes
  // longer to come back than the decoder takes for one statement.
  static constexpr size_t kAhead = 4;

  // Takes an item; the one that will be taken kAhead takes later is handed to warm.
  static T* Take(void (*warm)(const T*) = nullptr) {
    if (cacheGone_) return TakeShared();
    Cache& c = cache();
    if (c.count == 0) {
      refill(c);
      if (c.count == 0) return nullptr;
    }
    T* t = c.items[--c.count];
    if (warm != nullptr) {
      // The cache is refilled while it still holds the kAhead items already warmed, below them:
      // the takes after a refill then find their items warm too, not only those of a full cache.
      if (c.count == kAhead) [[unlikely]]
        refill(c);
      if (c.count >= kAhead) warm(c.items[c.count - kAhead]);
    }
    return t;
  }
  static void Give(T* t) {
    if (cacheGone_) return GiveShared(t);
    Cache& c = cache();
    c.items[c.count++] = t;
    if (c.count == kCached) c.flush(kBatch);
  }
  static size_t Size() {
    Stock& s = stock();
    platform::sync::MutexLock lock(s.mu);
    return s.items.size() + (cacheGone_ ? 0 : cache().count);
  }
  static void Drain() {
    if (!cacheGone_) cache().flush(cache().count);
    Stock& s = stock();
    platform::sync::MutexLock lock(s.mu);
    for (T* t : s.items) Release(t);
    s.items.clear();
  }

 private:
  struct Stock {
    platform::sync::Mutex mu;
    std::vector<T*> items GUARDED_BY(mu);
  };
  // The most a task's cache holds: a give that fills it hands kBatch on, and a take finds it
  // empty before it takes kBatch back. Fixed, so a give never grows it.
  static constexpr size_t kCached = 2 * kBatch;
  struct Cache {
    T* items[kCached];
    size_t count = 0;
    // Out of line, as the other paths that take the lock: the common take and give stay short.
    [[gnu::noinline]] void flush(size_t n) {
      Stock& s = stock();
      platform::sync::MutexLock lock(s.mu);
      for (size_t i = 0; i < n && count > 0; ++i) {
        T* t = items[--count];
        if (s.items.size() < kMaxStock) {
          s.items.push_back(t);
        } else {
          Release(t);
        }
      }
    }
    ~Cache() {
      flush(count);
      cacheGone_ = true;
    }
  };
  // Set once this thread's cache has ended: a record dropped later on the thread (by another
  // thread-local's destructor) goes to the shared stock instead of the destroyed cache.
  static inline thread_local bool cacheGone_ = false;
  // Puts up to kBatch items from the stock below the c.count (at most kAhead) the cache holds.
  [[gnu::noinline]] static void refill(Cache& c) {
    Stock& s = stock();
    platform::sync::MutexLock lock(s.mu);
    const size_t n = std::min(kBatch, s.items.size());
    if (n == 0) return;
    std::copy_backward(c.items, c.items + c.count, c.items + c.count + n);
    std::copy(s.items.end() - n, s.items.end(), c.items);
    c.count += n;
    s.items.resize(s.items.size() - n);
  }
  [[gnu::noinline]] static T* TakeShared() {
    Stock& s = stock();
    platform::sync::MutexLock lock(s.mu);
    if (s.items.empty()) return nullptr;
    T* t = s.items.back();
    s.items.pop_back();
    return t;
  }
  [[gnu::noinline]] static void GiveShared(T* t) {
    Stock& s = stock();
    platform::sync::MutexLock lock(s.mu);
    if (s.items.size() < kMaxStock) {
      s.items.push_back(t);
    } else {
      Release(t);
    }
  }
  // Never destroyed: tasks hand their caches back at their end, after static destruction began.
  static Stock& stock() {
    static Stock* s = new Stock();
    return *s;
  }
  static Cache& cache() {
    thread_local Cache c;
    return c;
  }
};

// The line of a record's control block: its count is written by whichever holder lets go last,
// and a neighbour's by the decoder.
constexpr size_t kBlockSize = 64;

// A record with the line of the control block that shares it: the two are taken from the pool
// and given back together, so making a record's pointer takes no second item from a pool.
template <class T>
struct Slot {
  alignas(kBlockSize) unsigned char block[kBlockSize];
  T record;
};
template <class T>
void deleteSlot(Slot<T>* s) {
  delete s;
}
using EventSlot = Slot<QueryEvent>;
using Events = Pool<EventSlot, deleteSlot<QueryEvent>>;
using StatementSlot = Slot<prepStmtInfo>;
using Statements = Pool<StatementSlot, deleteSlot<prepStmtInfo>>;

// The record is left as it is, unless it holds much: makeEvent clears it on the decoder's task.
// The slot goes back to the pool with the control block, once nothing touches either.
struct Recycle {
  void operator()(QueryEvent* e) const {
    if (e->holdsLarge()) {
      IdentitySource none{IdentityPtr()};
      e->reset(none);
    }
  }
};

// Places a record's control block in its slot's block and gives the slot back to its pool when
// the block goes.
template <class T, class Record, class SlotPool>
struct SlotAllocator {
  using value_type = T;
  explicit SlotAllocator(Slot<Record>* s) : slot(s) {}
  template <class U>
  SlotAllocator(const SlotAllocator<U, Record, SlotPool>& o) : slot(o.slot) {}  // NOLINT(google-explicit-constructor)
  T* allocate(size_t n) {
    static_assert(sizeof(T) <= kBlockSize, "control block larger than a slot's block");
    static_assert(alignof(T) <= kBlockSize);
    if (n != 1) [[unlikely]]
      throw std::bad_alloc();
    return reinterpret_cast<T*>(slot->block);
  }
  void deallocate(T*, size_t) { SlotPool::Give(slot); }
  template <class U>
  bool operator==(const SlotAllocator<U, Record, SlotPool>& o) const {
    return slot == o.slot;
  }
  Slot<Record>* slot;
};

void warmSlot(const EventSlot* s) {
  const char* p = reinterpret_cast<const char*>(s);
  for (size_t off = 0; off < sizeof(EventSlot); off += 64) platform::sync::PrefetchForWrite(p + off);
}

void warmBlock(const StatementSlot* s) { platform::sync::PrefetchForWrite(s->block); }

// A record that holds much is made anew in its slot, its buffers let go; any other is left as it
// is: makeStatement clears it when it takes it again.
[[gnu::noinline]] void renewStatement(prepStmtInfo* s) {
  s->~prepStmtInfo();
  new (s) prepStmtInfo();
}

struct RecycleStatement {
  void operator()(prepStmtInfo* s) const {
    if (s->holdsLarge()) [[unlikely]]
      renewStatement(s);
  }
};

}  // namespace

// The reset made part of the take: one call per record.
[[gnu::flatten]] EventPtr makeEvent(IdentitySource& id, const EventStart& start) {
  EventSlot* s = Events::Take(warmSlot);
  if (s == nullptr) {
    // The control block's line is left as it is: the pointer made below builds its block there.
    s = new EventSlot;
    QueryEvent& e = s->record;
    id.giveTo(e.identity);
    e.connectionId = start.connectionId;
    e.timestamp = start.timestamp;
    e.runtime = start.runtime;
  } else {
    s->record.reset(id, start);
  }
  return EventPtr(&s->record, Recycle{}, SlotAllocator<QueryEvent, QueryEvent, Events>(s));
}

std::shared_ptr<prepStmtInfo> makeStatement() {
  StatementSlot* s = Statements::Take(warmBlock);
  if (s == nullptr) {
    s = new StatementSlot;
  } else {
    s->record.reset();
  }
  return std::shared_ptr<prepStmtInfo>(&s->record, RecycleStatement{},
                                       SlotAllocator<prepStmtInfo, prepStmtInfo, Statements>(s));
}

size_t eventPoolSize() { return Events::Size(); }

void drainEventPool() {
  Events::Drain();
  Statements::Drain();
}

}  // namespace zr::agents::proto::pgsql
