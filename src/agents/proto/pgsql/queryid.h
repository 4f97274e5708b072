#pragma once
// Query identifiers of digests (IDFromBytes: the first 8 bytes of their MD5), remembered in a
// small direct-mapped cache of each decoding task: busy connections send the same few digests over and over,
// and an MD5 costs far more than a lookup.
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace zr::agents::proto::pgsql {

uint64_t queryIdOf(std::string_view digest);

// A cheap hash of a text for the decoder's direct-mapped caches: every byte folded in, eight at a
// time with one multiply each. Only how a cache spreads depends on it.
inline uint64_t cacheHash(std::string_view text) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  const char* p = text.data();
  size_t n = text.size();
  uint64_t h = uint64_t(n) * kMul;
  auto fold = [&](uint64_t w) { h = (std::rotl(h, 23) ^ w) * kMul; };
  if (n >= 8) {
    uint64_t w;
    // Two words a step, folded in the same order: the loop's own count and test are paid once
    // for 16 bytes.
    for (; n > 16; p += 16, n -= 16) {
      std::memcpy(&w, p, 8);
      fold(w);
      std::memcpy(&w, p + 8, 8);
      fold(w);
    }
    if (n > 8) {
      std::memcpy(&w, p, 8);
      fold(w);
      p += 8;
      n -= 8;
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
  return h * kMul;
}

}  // namespace zr::agents::proto::pgsql
