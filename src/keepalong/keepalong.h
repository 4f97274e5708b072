#pragma once
// Runs a long-lived loop again each time it panics, until panics keep coming faster than a set
// rate for longer than a set time; then it raises a panic of its own that nobody catches, so the
// task boundary ends the process.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/clock/clock.h"

namespace zr::keepalong {

using platform::clock::Duration;

struct RunOptions {
  // Panics per second the moving average may reach without counting as too fast; 0 means 1.
  double RateLimit = 0;
  // How long the average may stay above RateLimit before giving up, and (in seconds) the age of
  // the average; 0 means 1 s.
  Duration Timeout{0};
  // Pause after a panic before the next call, when above 0.
  Duration RetryDelay{0};
  // Log each panic with its stack through Logger.
  bool PrintStack = false;
  // Writes one line; when empty, a plain line writer to standard error (date, time, text).
  std::function<void(const std::string&)> Logger;
  // The clock panics are timed on (and RetryDelay slept on); nullptr: the system's.
  platform::clock::Clock* Clock = nullptr;
};

// Calls fn in the calling task until it returns normally and returns the number of panics
// caught. Without options: rate 1, timeout 1 s, no delay, no logging. Gives up by throwing
// zr::Panic("giving up after %d errors at %.2f/sec since %s").
int64_t Run(const std::function<void()>& fn);
int64_t Run(const std::function<void()>& fn, RunOptions opts);

}  // namespace zr::keepalong
