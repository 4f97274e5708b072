/*
 * Implements the xoshiro256** generator and one process-wide instance built on first use. The
 * global Seed and Float64 take the instance's mutex around the matching Source call, so concurrent
 * callers draw from one shared sequence.
 */
#include "platform/rand/rand.h"

#include <chrono>

#include "platform/sync/annotations.h"
#include "platform/sync/lock.h"

namespace zr::platform::rand {
namespace {

uint64_t SplitMix(uint64_t& x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

struct Global {
  sync::BlockingMutex mu;
  // The initial seed is the system clock's count since the epoch, so unseeded runs vary with start
  // time.
  Source src GUARDED_BY(mu){static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())};
};

// A function-local static is built on first use, whichever caller reaches it first.
Global& G() {
  static Global g;
  return g;
}

}  // namespace

void Source::Seed(uint64_t seed) {
  // SplitMix64 spreads any seed (0 included) over the xoshiro256** state, which must not be all 0.
  for (auto& w : s_) w = SplitMix(seed);
}

uint64_t Source::Uint64() {
  const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = Rotl(s_[3], 45);
  return result;
}

void Seed(uint64_t seed) {
  Global& g = G();
  sync::MutexLock lock(g.mu);
  g.src.Seed(seed);
}

double Float64() {
  Global& g = G();
  sync::MutexLock lock(g.mu);
  return g.src.Float64();
}

}  // namespace zr::platform::rand
