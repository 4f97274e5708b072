/*
 * Reruns a function after each exception. Each exception is timed on a clock, and the rate
 * 1/interval feeds a moving average whose age is the timeout in seconds. Run remembers when the
 * average first rose above the limit, and throws its own Panic once it has stayed above for the
 * timeout. Logged panics go to a file-local standard-error writer, not to the log's destination.
 */
#include "keepalong/keepalong.h"

#include <ctime>
#include <exception>
#include <memory>

#include "ewma/ewma.h"
#include "log/log.h"
#include "platform/gofmt/gofmt.h"
#include "platform/panic.h"

namespace zr::keepalong {
namespace {

using platform::clock::Time;

// A reading of the clock: wall time for texts, and a steady reading for intervals (the system's
// wall clock may step; a given clock is used for both).
struct Reading {
  Time wall;
  Duration mono;
};

Reading Read(platform::clock::Clock* clock) {
  if (clock) {
    const Time t = clock->Now();
    return {t, t.time_since_epoch()};
  }
  return {platform::clock::Real().Now(), std::chrono::steady_clock::now().time_since_epoch()};
}

std::string LocalTime(Time t, const char* format) {
  const std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  // strftime returns 0 when the text would exceed 64 bytes, which gives an empty string.
  return std::string(buf, std::strftime(buf, sizeof buf, format, &tm));
}

// Go's default line logger: standard error, local date and time before each line.
void StderrLine(const std::string& text) {
  static log::LineWriter* const w =  // never destroyed: runs may outlive main
      new log::LineWriter(std::make_shared<log::StderrDestination>(), log::LineWriter::kDate | log::LineWriter::kTime);
  w->Output(text);
}

}  // namespace

int64_t Run(const std::function<void()>& fn) {
  RunOptions opts;
  opts.RateLimit = 1;
  opts.Timeout = std::chrono::seconds(1);
  return Run(fn, std::move(opts));
}

int64_t Run(const std::function<void()>& fn, RunOptions opts) {
  if (opts.RateLimit == 0) opts.RateLimit = 1;
  if (opts.Timeout == Duration::zero()) opts.Timeout = std::chrono::seconds(1);
  if (!opts.Logger) opts.Logger = StderrLine;
  // A 1 s timeout gives age 1 and decay 1, so after the warm-up the average is the latest rate; 30
  // s gives the simple average, which has no warm-up.
  const double age = std::chrono::duration<double>(opts.Timeout).count();
  std::unique_ptr<ewma::MovingAverage> avg = ewma::NewMovingAverage(age);

  Reading last = Read(opts.Clock);
  Reading since{};
  bool in_control = true;
  bool within_timeout = true;
  int64_t panics = 0;
  for (;;) {
    std::exception_ptr caught;
    try {
      fn();
      return panics;
    } catch (...) {
      caught = std::current_exception();
    }
    ++panics;
    const Reading now = Read(opts.Clock);
    const double dt = std::chrono::duration<double>(now.mono - last.mono).count();
    // Two panics at one clock reading give a dt of 0 and leave the average and both flags
    // unchanged.
    if (dt > 0) {
      avg->Add(1 / dt);
      if (avg->Value() > opts.RateLimit) {
        // Only the first reading above the limit sets since: at a 5 s timeout, panics every 0.1 s
        // exceed the limit from 1.1 s and give up at 6.1 s.
        if (in_control) since = now;
        within_timeout = now.mono < since.mono + opts.Timeout;
        in_control = false;
      } else {
        in_control = true;
      }
    }
    last = now;
    if (!in_control && !within_timeout) {
      throw Panic(platform::gofmt::Sprintf("giving up after %d errors at %.2f/sec since %s", panics, avg->Value(),
                                           LocalTime(since.wall, "%Y-%m-%d %H:%M:%S %z %Z")));
    }
    if (opts.PrintStack) {
      const PanicValue v = DescribePanic(caught);
      opts.Logger("[keepalong] " + v.text + "\n" + v.stack);
    }
    if (opts.RetryDelay > Duration::zero()) {
      (opts.Clock ? *opts.Clock : platform::clock::Real()).Sleep(opts.RetryDelay);
    }
  }
}

}  // namespace zr::keepalong
