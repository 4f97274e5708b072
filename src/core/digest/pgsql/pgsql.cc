#include "core/digest/pgsql/pgsql.h"

#include <atomic>
#include <vector>

#include "platform/sync/lock.h"

namespace zr::core::digest::pgsql {

namespace {
struct Slot {
  platform::sync::BlockingMutex mu;
  // Every digester ever installed: a task may still be inside one when the next is installed.
  std::vector<std::unique_ptr<const Digester>> kept GUARDED_BY(mu);
  std::atomic<const Digester*> current{nullptr};
};

Slot& slot() {
  static Slot s;
  return s;
}

const Digester& defaults() {
  static const Digester d(std::make_shared<const Settings>());
  return d;
}
}  // namespace

void Install(std::shared_ptr<const Settings> settings) {
  Slot& s = slot();
  platform::sync::MutexLock lock(s.mu);
  s.kept.push_back(std::make_unique<const Digester>(std::move(settings)));
  s.current.store(s.kept.back().get(), std::memory_order_release);
}

const Digester& Installed() {
  const Digester* d = slot().current.load(std::memory_order_acquire);
  return d != nullptr ? *d : defaults();
}

}  // namespace zr::core::digest::pgsql
