#include "agents/proto/pgsql/queryid.h"

#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <string>

#include "core/ident/ident.h"

namespace zr::agents::proto::pgsql {

namespace {

// One cache per decoding task, so that a lookup takes no lock; bounded: kSlots digests of at
// most kLongestKept bytes per task.
constexpr size_t kSlots = 1024;  // a power of two
static_assert(std::has_single_bit(kSlots));
constexpr size_t kLongestKept = 512;

struct Slot {
  std::string digest;
  uint64_t id = 0;
  bool used = false;
};

std::array<Slot, kSlots>& slots() {
  thread_local auto s = std::make_unique<std::array<Slot, kSlots>>();
  return *s;
}

// A digest's slot (std::hash costs about twice as much on a typical digest).
size_t slotOf(std::string_view d) { return size_t(cacheHash(d) >> (64 - std::countr_zero(kSlots))); }

uint64_t idOf(std::string_view digest) {
  return core::ident::IDFromBytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(digest.data()), digest.size()));
}

// A digest the cache does not hold: out of line, so that a hit saves and restores few registers.
[[gnu::noinline]] uint64_t missed(Slot& s, std::string_view digest) {
  s.id = idOf(digest);
  s.digest.assign(digest);
  s.used = true;
  return s.id;
}

}  // namespace

uint64_t queryIdOf(std::string_view digest) {
  if (digest.size() > kLongestKept) [[unlikely]]
    return idOf(digest);
  Slot& s = slots()[slotOf(digest)];
  if (s.used && s.digest == digest) return s.id;
  return missed(s, digest);
}

}  // namespace zr::agents::proto::pgsql
