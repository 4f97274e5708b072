#pragma once
// The process-wide pseudo-random generator: uniform numbers in [0, 1), safe from any task (one
// lock). It starts seeded from the real clock; tests seed it for reproducible draws.
#include <cstdint>

namespace zr::platform::rand {

// Reseeds the process-wide generator; the same seed gives the same sequence.
void Seed(uint64_t seed);
// A uniform number in [0, 1) with 53 random bits.
double Float64();

// A generator of its own, for code that wants a private sequence. Not locked.
class Source {
 public:
  explicit Source(uint64_t seed) { Seed(seed); }
  void Seed(uint64_t seed);
  uint64_t Uint64();
  double Float64() { return static_cast<double>(Uint64() >> 11) * 0x1.0p-53; }

 private:
  uint64_t s_[4] = {};
};

}  // namespace zr::platform::rand
