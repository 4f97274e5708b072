#pragma once
// A thread parked until an event wakes it. Clocks park threads on it until a deadline (see
// clock::Clock::ParkUntil); channels wake it when a value or a close is handed to the parked
// thread. One futex word: a wake-up costs a system call only when the owner is actually asleep.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace zr::platform::sync {

class Parker {
 public:
  // The awaited event happened. Sticky: a later Park returns at once. The owner may destroy the
  // Parker as soon as it has seen the wake-up.
  void Wake() { Signal(kWoken); }
  bool Woken() const { return (state_.load(std::memory_order_acquire) & kWoken) != 0; }
  // Blocks until woken.
  void Park() {
    while (!Wait(kWoken, nullptr)) {
    }
  }
  // Blocks until woken or the steady time t; true when woken.
  bool ParkUntil(std::chrono::steady_clock::time_point t) { return Wait(kWoken, &t); }
  // For fake clocks: ends a ParkUntilAlarm without marking the event as happened.
  void Alarm() { Signal(kAlarm); }
  // Blocks until woken or alarmed; clears the alarm; true when woken.
  bool ParkUntilAlarm() {
    while (!Wait(kWoken | kAlarm, nullptr)) {
    }
    return (state_.fetch_and(~kAlarm, std::memory_order_acq_rel) & kWoken) != 0;
  }

 private:
  static constexpr std::uint32_t kWoken = 1;
  static constexpr std::uint32_t kAlarm = 2;
  static constexpr std::uint32_t kSleeping = 4;

  void Signal(std::uint32_t bit);
  // Waits until one of the bits in mask is set (true) or the deadline passes (false).
  bool Wait(std::uint32_t mask, const std::chrono::steady_clock::time_point* deadline);

  std::atomic<std::uint32_t> state_{0};
};

}  // namespace zr::platform::sync
