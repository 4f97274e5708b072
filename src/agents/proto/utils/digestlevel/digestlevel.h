#pragma once
// A protocol's digest level: a fixed list of steps, each with the value it applies to the
// protocol's digester. The level starts at step 0 and is raised one step at a time.
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "platform/sync/annotations.h"
#include "platform/sync/lock.h"
#include "platform/sync/mutex.h"

namespace zr::agents::proto::utils::digestlevel {

template <class V>
class Stepped {
 public:
  // apply stores a step's value where the digester reads it; it runs under the level's lock.
  Stepped(std::vector<V> values, std::function<void(const V&)> apply)
      : values_(std::move(values)), apply_(std::move(apply)) {}

  // One step up, applied; false, with nothing changed, at the top step.
  bool Increase() {
    platform::sync::MutexLock l(mu_);
    if (step_ + 1 >= values_.size()) return false;
    apply_(values_[++step_]);
    return true;
  }
  // Back to step 0, applied.
  void Reset() {
    platform::sync::MutexLock l(mu_);
    step_ = 0;
    apply_(values_[0]);
  }
  std::size_t Step() {
    platform::sync::MutexLock l(mu_);
    return step_;
  }

 private:
  const std::vector<V> values_;
  const std::function<void(const V&)> apply_;
  platform::sync::Mutex mu_;
  std::size_t step_ GUARDED_BY(mu_) = 0;
};

}  // namespace zr::agents::proto::utils::digestlevel
