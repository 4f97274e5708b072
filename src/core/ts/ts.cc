/*
 * Rounds Ts to n-second windows, picks a repeatable hashed instant inside a window, and converts
 * clock time to a 32-bit stamp. Each window operation calls CheckWindow first, because every one
 * of them divides by n.
 */
#include "core/ts/ts.h"

#include <array>

#include "core/ident/ident.h"
#include "platform/panic.h"

namespace zr::core::ts {
namespace {

void CheckWindow(uint32_t n) {
  if (n == 0) throw Panic("ts: window of 0 seconds");
}

Ts WithinNext(uint32_t t, uint32_t n, uint32_t v) {
  CheckWindow(n);
  // The bytes of v, most significant first. With v = 0x01020304 the array is {1, 2, 3, 4}.
  const std::array<uint8_t, 4> be = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                                     static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  // The first 4 bytes of the MD5 digest, big-endian, are the top half of the 64-bit id.
  const auto h = static_cast<uint32_t>(ident::IDFromBytes(be) >> 32);
  // h % n lies in 0..n-1, so the result falls in the n seconds that start at t. With t = 120 and n
  // = 60 that is 120..179, and the sum wraps at 2^32.
  return Ts{t + h % n};
}

}  // namespace

Ts Ts::Floor(uint32_t n) const {
  CheckWindow(n);
  // With v = 121 and n = 60: 121 - 1 = 120.
  return Ts{v - v % n};
}

Ts Ts::Ceil(uint32_t n) const {
  CheckWindow(n);
  // A multiple of n stays as it is. 121 gives 120 + 60 = 180, and 0xFFFFFFFF with n = 60 gives
  // (0xFFFFFFFF - 15) + 60, which wraps to 44.
  return v % n == 0 ? *this : Floor(n).Add(n);
}

Ts Ts::RandomlyWithinNext(uint32_t n) const { return WithinNext(v, n, v); }

// v + salt wraps in 32 bits. The salt changes only the hash input; the window still starts at v.
Ts Ts::RandomlyWithinNext(uint32_t n, uint32_t salt) const { return WithinNext(v, n, v + salt); }

Ts FromTime(Time t) {
  // floor rounds toward minus infinity, so a time one nanosecond before the epoch becomes second
  // -1, not 0.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  // The unsigned casts keep the low 32 bits. Second -1 becomes 0xFFFFFFFF, and 2^32 + 5 becomes 5.
  return Ts{static_cast<uint32_t>(static_cast<uint64_t>(secs))};
}

Ts Now() { return FromTime(std::chrono::system_clock::now()); }

}  // namespace zr::core::ts
