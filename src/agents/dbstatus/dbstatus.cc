/*
 * Keeps one process-wide checkpoint under a mutex. SetCheckPoint records the clock's time and
 * marks it stamped, and IsAlive compares the clock's time with it. Both read the clock before
 * locking, so the mutex is never held across a clock call.
 */
#include "agents/dbstatus/dbstatus.h"

#include <chrono>

#include "platform/sync/annotations.h"
#include "platform/sync/lock.h"
#include "platform/sync/mutex.h"

namespace zr::agents::dbstatus {

namespace {
platform::sync::Mutex mu;
platform::clock::Time checkpoint GUARDED_BY(mu){};
bool stamped GUARDED_BY(mu) = false;
}  // namespace

void SetCheckPoint(platform::clock::Clock& clock) {
  const auto now = clock.Now();
  platform::sync::MutexLock lock(mu);
  checkpoint = now;
  stamped = true;
}

bool IsAlive(platform::clock::Clock& clock) {
  const auto now = clock.Now();
  platform::sync::MutexLock lock(mu);
  if (!stamped) return false;
  auto d = now - checkpoint;
  if (d < platform::clock::Duration::zero()) d = -d;
  return d < std::chrono::seconds(15);
}

}  // namespace zr::agents::dbstatus
