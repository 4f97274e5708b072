#pragma once
// A value that several threads read and replace whole under a lock of its own: a process-wide
// setting or slot (the base URL, the default transport). Readers get a copy, so no reference
// outlives the lock.
#include <utility>

#include "platform/sync/annotations.h"
#include "platform/sync/lock.h"
#include "platform/sync/mutex.h"

namespace zr::platform::sync {

template <class T, class M = Mutex>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : v_(std::move(v)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  T Load() const {
    MutexLock<M> l(mu_);
    return v_;
  }
  // The value replaced is destroyed after the lock is released.
  void Store(T v) {
    {
      MutexLock<M> l(mu_);
      std::swap(v_, v);
    }
  }

 private:
  mutable M mu_;
  T v_ GUARDED_BY(mu_);
};

}  // namespace zr::platform::sync
