#pragma once
// A duration in seconds as a double, and the least duration above a number of seconds: a test
// against a threshold in seconds, made once per event, becomes one integer comparison.
#include <cstdint>
#include <optional>

namespace zr::platform::clock {

// Whole seconds and the rest converted apart, so that large durations keep their nanoseconds.
inline double Seconds(int64_t ns) {
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

// The least ns with Seconds(ns) > s; none when no int64_t has it. Seconds never falls as ns grows
// (each part rounds monotonically, and a second's last value rounds to at most the next whole
// second), so Seconds(ns) > s holds exactly when ns >= the result.
std::optional<int64_t> LeastAboveSeconds(double s);

}  // namespace zr::platform::clock
