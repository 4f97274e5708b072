#pragma once
// Thin wrappers over futex(2) on a 32-bit word, and the CPU's spin-wait hint.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace zr::platform::sync {

// Sleeps while *word == expected, until woken or the steady time *deadline (when given).
// False when the deadline passed. May return spuriously: callers recheck their condition.
bool FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
               const std::chrono::steady_clock::time_point* deadline = nullptr);
// Wakes up to n sleepers on word. A wake may reach a word whose owner has just returned and
// reused the memory; every waiter rechecks its condition, so a stray wake-up is harmless.
void FutexWake(std::atomic<std::uint32_t>& word, int n = 1);

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace zr::platform::sync
