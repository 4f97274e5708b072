#include "agents/proto/pgsql/queryid.h"

#include <array>
#include <functional>
#include <mutex>
#include <string>

#include "core/ident/ident.h"
#include "platform/sync/lock.h"
#include "platform/sync/mutex.h"

namespace zr::agents::proto::pgsql {

namespace {

// One process-wide cache, in shards so that decoders on several tasks rarely meet on a lock;
// bounded: kShards * kSlots digests of at most kLongestKept bytes.
constexpr size_t kShards = 16;
constexpr size_t kSlots = 256;
constexpr size_t kLongestKept = 512;

struct Slot {
  std::string digest;
  uint64_t id = 0;
  bool used = false;
};

struct Shard {
  platform::sync::Mutex mu;
  std::array<Slot, kSlots> slots GUARDED_BY(mu);
};

std::array<Shard, kShards>& shards() {
  static auto* s = new std::array<Shard, kShards>();  // never destroyed: used by tasks at exit
  return *s;
}

}  // namespace

uint64_t queryIdOf(std::string_view digest) {
  auto compute = [&] {
    return core::ident::IDFromBytes(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(digest.data()), digest.size()));
  };
  if (digest.size() > kLongestKept) return compute();
  const size_t h = std::hash<std::string_view>{}(digest);
  Shard& sh = shards()[h % kShards];
  const size_t slot = (h / kShards) % kSlots;
  {
    platform::sync::MutexLock lock(sh.mu);
    const Slot& s = sh.slots[slot];
    if (s.used && s.digest == digest) return s.id;
  }
  const uint64_t id = compute();
  platform::sync::MutexLock lock(sh.mu);
  Slot& s = sh.slots[slot];
  s.digest.assign(digest);
  s.id = id;
  s.used = true;
  return id;
}

}  // namespace zr::agents::proto::pgsql
