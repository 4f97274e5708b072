#include "platform/clock/parker.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace zr::platform::clock {
namespace {

// futex(2) on the word; a wake may reach a word whose owner has just returned and reused the
// memory: every waiter rechecks its condition, so a stray wake-up is harmless.
long Futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t val, const timespec* t) {
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op | FUTEX_PRIVATE_FLAG, val,
                   t, nullptr, FUTEX_BITSET_MATCH_ANY);
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// About 3 microseconds: bounded, so an idle waiter costs nothing after it.
constexpr int kSpin = 128;

}  // namespace

void Parker::Signal(std::uint32_t bit) {
  std::uint32_t old = state_.fetch_or(bit, std::memory_order_acq_rel);
  if (old & kSleeping) Futex(&state_, FUTEX_WAKE_BITSET, 1, nullptr);
}

bool Parker::Wait(std::uint32_t mask, const std::chrono::steady_clock::time_point* deadline) {
  timespec abs{};
  if (deadline) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
    if (ns < 0) ns = 0;
    abs.tv_sec = static_cast<time_t>(ns / 1000000000);
    abs.tv_nsec = static_cast<long>(ns % 1000000000);
  }
  std::uint32_t s = state_.load(std::memory_order_acquire);
  // A short spin first: on a busy channel the wake-up usually comes within microseconds, and
  // then neither side makes a system call.
  for (int i = 0; i < kSpin && !(s & mask); i++) {
    CpuRelax();
    s = state_.load(std::memory_order_acquire);
  }
  for (;;) {
    if (s & mask) return true;
    if (!(s & kSleeping)) {
      if (!state_.compare_exchange_weak(s, s | kSleeping, std::memory_order_acq_rel)) continue;
      s |= kSleeping;
    }
    // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC time, steady_clock's.
    long r = Futex(&state_, FUTEX_WAIT_BITSET, s, deadline ? &abs : nullptr);
    if (r != 0 && errno == ETIMEDOUT) {
      s = state_.fetch_and(~kSleeping, std::memory_order_acq_rel) & ~kSleeping;
      return (s & mask) != 0;
    }
    s = state_.load(std::memory_order_acquire);
    if (s & mask) {
      state_.fetch_and(~kSleeping, std::memory_order_acq_rel);
      return true;
    }
  }
}

}  // namespace zr::platform::clock
