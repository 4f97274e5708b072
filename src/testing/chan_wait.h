#pragma once
// Waits of tests on channels and signals, each guarded by a generous deadline (a failure guard,
// never a timing).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "platform/chan/chan.h"
#include "platform/clock/clock.h"

namespace zr::testing {

// Receives one value, or nullopt when none came within a minute (a failure guard, not a timing).
template <class T>
std::optional<T> RecvGuarded(const std::shared_ptr<platform::chan::Chan<T>>& ch) {
  std::optional<T> got;
  platform::chan::Select sel;
  sel.Recv(ch, [&](std::optional<T> v) { got = std::move(v); });
  sel.Until(platform::clock::Real().Now() + std::chrono::minutes(1), [] { ADD_FAILURE() << "nothing received"; });
  sel.Wait();
  return got;
}

inline bool WaitGuarded(const platform::chan::Signal& s) {
  bool done = false;
  platform::chan::Select sel;
  sel.Recv(s, [&] { done = true; });
  sel.Until(platform::clock::Real().Now() + std::chrono::minutes(1), [] {});
  sel.Wait();
  return done;
}

}  // namespace zr::testing
