#pragma once
// A thread parked until an event wakes it. Clocks park threads on it until a deadline (see
// Clock::ParkUntil); channels wake it when a value or a close is handed to the parked thread.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zr::platform::clock {

class Parker {
 public:
  // The awaited event happened. Sticky: a later Park returns at once. The Parker may be destroyed
  // by its owner as soon as the owner has seen the wake-up.
  void Wake() {
    std::lock_guard lock(mu_);
    woken_ = true;
    if (sleeping_) cv_.notify_one();
  }
  bool Woken() {
    std::lock_guard lock(mu_);
    return woken_;
  }
  // Blocks until woken.
  void Park() {
    std::unique_lock lock(mu_);
    while (!woken_) Sleep(lock);
  }
  // Blocks until woken or the steady time t; true when woken.
  bool ParkUntil(std::chrono::steady_clock::time_point t) {
    std::unique_lock lock(mu_);
    while (!woken_ && !alarm_) {
      sleeping_ = true;
      if (cv_.wait_until(lock, t) == std::cv_status::timeout) {
        sleeping_ = false;
        break;
      }
      sleeping_ = false;
    }
    return woken_;
  }
  // For fake clocks: interrupts a ParkUntilAlarm without marking the event as happened.
  void Alarm() {
    std::lock_guard lock(mu_);
    alarm_ = true;
    if (sleeping_) cv_.notify_one();
  }
  // Blocks until woken or alarmed; clears the alarm; true when woken.
  bool ParkUntilAlarm() {
    std::unique_lock lock(mu_);
    while (!woken_ && !alarm_) Sleep(lock);
    alarm_ = false;
    return woken_;
  }

 private:
  void Sleep(std::unique_lock<std::mutex>& lock) {
    sleeping_ = true;
    cv_.wait(lock);
    sleeping_ = false;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;     // guarded by mu_
  bool alarm_ = false;     // guarded by mu_
  bool sleeping_ = false;  // guarded by mu_
};

}  // namespace zr::platform::clock
