#pragma once
// A call that may stall (an upload at shutdown) run on a task of its own and waited for until a
// deadline, so the caller's own end is delayed by that much at most.
#include <functional>
#include <string>

#include "platform/chan/chan.h"
#include "platform/clock/clock.h"
#include "platform/task/task.h"

namespace zr::platform::task {

// Runs fn on a new task named name; true when it returned before deadline on clock. A late task
// keeps running on its own and keeps what fn holds.
inline bool RunUntil(std::string name, std::function<void()> fn, clock::Clock& clock, clock::Time deadline) {
  chan::Signal finished;
  Go(std::move(name), [fn = std::move(fn), finished]() mutable {
    fn();
    finished.Close();
  }).Detach();
  bool done = false;
  chan::Select sel(clock);
  sel.Recv(finished, [&] { done = true; });
  sel.Until(deadline, [] {});
  sel.Wait();
  return done;
}

}  // namespace zr::platform::task
