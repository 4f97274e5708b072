#pragma once
// A mutex for critical sections of a few dozen nanoseconds (a channel's queue): it spins briefly
// before sleeping, where std::mutex sleeps at once and costs two system calls per contended
// hand-over. Meets Lockable, so std::lock_guard and std::unique_lock work with it.
#include <atomic>
#include <cstdint>

#include "platform/sync/annotations.h"

namespace zr::platform::sync {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() {
    std::uint32_t c = kFree;
    if (!state_.compare_exchange_strong(c, kLocked, std::memory_order_acquire)) LockSlow();
  }
  bool try_lock() TRY_ACQUIRE(true) {
    std::uint32_t c = kFree;
    return state_.compare_exchange_strong(c, kLocked, std::memory_order_acquire);
  }
  void unlock() RELEASE() {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) WakeOne();
  }

 private:
  static constexpr std::uint32_t kFree = 0;
  static constexpr std::uint32_t kLocked = 1;     // no sleepers
  static constexpr std::uint32_t kContended = 2;  // maybe sleepers

  void LockSlow();
  void WakeOne();

  std::atomic<std::uint32_t> state_{kFree};
};

}  // namespace zr::platform::sync
