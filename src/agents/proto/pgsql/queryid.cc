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

// A digest's slot: every byte folded in, eight at a time with one multiply each (std::hash costs
// about twice as much on a typical digest). Only how the cache spreads depends on it.
size_t slotOf(std::string_view d) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  const char* p = d.data();
  size_t n = d.size();
  uint64_t h = uint64_t(n) * kMul;
  auto fold = [&](uint64_t w) { h = (std::rotl(h, 23) ^ w) * kMul; };
  if (n >= 8) {
    uint64_t w;
    for (; n > 8; p += 8, n -= 8) {
      std::memcpy(&w, p, 8);
      fold(w);
    }
    // The last eight bytes, overlapping the words already read when the length is not a multiple.
    std::memcpy(&w, p + n - 8, 8);
    fold(w);
  } else {
    uint64_t w = 0;
    for (size_t i = 0; i < n; ++i) w |= uint64_t(uint8_t(p[i])) << (8 * i);
    fold(w);
  }
  h ^= h >> 32;
  h *= kMul;
  return size_t(h >> (64 - std::countr_zero(kSlots)));
}

}  // namespace

uint64_t queryIdOf(std::string_view digest) {
  auto compute = [&] {
    return core::ident::IDFromBytes(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(digest.data()), digest.size()));
  };
  if (digest.size() > kLongestKept) return compute();
  Slot& s = slots()[slotOf(digest)];
  if (s.used && s.digest == digest) return s.id;
  s.id = compute();
  s.digest.assign(digest);
  s.used = true;
  return s.id;
}

}  // namespace zr::agents::proto::pgsql
