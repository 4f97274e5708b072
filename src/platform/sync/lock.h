#pragma once
// A std::mutex the thread-safety analysis knows, and the scoped guards that go with it. Use
// BlockingMutex where a section may wait (a condition variable, a system call), sync::Mutex for
// short spinning sections; both work with MutexLock and UniqueLock.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/sync/annotations.h"

namespace zr::platform::sync {

class CAPABILITY("mutex") BlockingMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// A BlockingMutex that can also be waited for with a time limit.
class CAPABILITY("mutex") TimedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& d) TRY_ACQUIRE(true) {
    return mu_.try_lock_for(d);
  }

 private:
  std::timed_mutex mu_;
};

// Holds m for the guard's scope.
template <class M>
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(M& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  M& m_;
};

// A guard that a condition variable can release while it waits (std::condition_variable_any).
template <class M>
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(M& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~UniqueLock() RELEASE() {
    if (held_) m_.unlock();
  }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;
  // Lockable, for condition_variable_any::wait; the analysis sees the lock held throughout.
  void lock() NO_THREAD_SAFETY_ANALYSIS {
    m_.lock();
    held_ = true;
  }
  void unlock() NO_THREAD_SAFETY_ANALYSIS {
    held_ = false;
    m_.unlock();
  }

 private:
  M& m_;
  bool held_ = true;
};

using CondVar = std::condition_variable_any;

}  // namespace zr::platform::sync
