#pragma once
// Ts: the 32-bit Unix-second time stamp used on the wire. All arithmetic is unsigned 32-bit and
// wraps, as the wire format does.
#include <chrono>
#include <cstdint>

#include "platform/clock/clock.h"

namespace zr::core::ts {

using Time = platform::clock::Time;

struct Ts {
  uint32_t v = 0;

  // The time value at these seconds (UTC).
  ts::Time Time() const { return ts::Time(std::chrono::seconds(v)); }
  Ts Add(uint32_t n) const { return Ts{v + n}; }
  Ts Sub(Ts u) const { return Ts{v - u.v}; }
  // n must be above 0 (a zero window panics).
  Ts Floor(uint32_t n) const;
  Ts Ceil(uint32_t n) const;
  // A fixed instant within the n seconds that start here, chosen by the MD5 of (t + salt): the same
  // t, n and salt always give the same instant, different hosts (salts) spread over the window.
  Ts RandomlyWithinNext(uint32_t n) const;
  Ts RandomlyWithinNext(uint32_t n, uint32_t salt) const;
  // The same inside the n-second window that holds t.
  Ts RandomlyWithin(uint32_t n) const { return Floor(n).RandomlyWithinNext(n); }
  Ts RandomlyWithin(uint32_t n, uint32_t salt) const { return Floor(n).RandomlyWithinNext(n, salt); }

  bool operator==(const Ts&) const = default;
  auto operator<=>(const Ts&) const = default;
};

// The time's Unix seconds (rounded down), truncated to 32 bits.
Ts FromTime(Time t);
Ts Now();

}  // namespace zr::core::ts
