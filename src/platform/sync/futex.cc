/*
 * Implements the futex wrappers with raw process-private futex calls, turning a steady-clock
 * deadline into the absolute timespec the kernel takes.
 */
#include "platform/sync/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace zr::platform::sync {

bool FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
               const std::chrono::steady_clock::time_point* deadline) {
  timespec abs{};
  if (deadline) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
    // A deadline before the clock's zero becomes zero, which has already passed, so the wait times
    // out at once.
    if (ns < 0) ns = 0;
    abs.tv_sec = static_cast<time_t>(ns / 1000000000);
    abs.tv_nsec = static_cast<long>(ns % 1000000000);
  }
  // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC time, which is steady_clock's.
  long r = ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG,
                     expected, deadline ? &abs : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
  // Only a timeout gives false; a word that no longer held expected, or an interrupted wait, gives
  // true and the caller rechecks.
  return !(r != 0 && errno == ETIMEDOUT);
}

void FutexWake(std::atomic<std::uint32_t>& word, int n) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, n, nullptr, nullptr,
            0);
}

}  // namespace zr::platform::sync
