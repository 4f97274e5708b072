#pragma once
// Fixed-memory last-seen times with check bits: seven prime-length rows of 64-bit entries,
// (time << 32) | low 32 bits of the key; 0 is an empty slot. Stored times never go backwards.
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/stats/sketch/lastseen/primes.h"
#include "platform/error.h"

namespace zr::core::stats::sketch::lastseen32p {

class Sketch {
 public:
  // The key's last-seen time and the answer (0 never seen, 1 perhaps seen, 2 seen); then now (or
  // the latest time given so far, when larger) is stored in the key's slots.
  std::pair<uint32_t, uint8_t> LookupAndUpdate(uint64_t key, uint32_t now);
  void Reset();
  std::string String() const;

  uint32_t RowLength(int row) const { return len_[row]; }
  uint32_t Capacity() const { return capacity_; }
  uint32_t UsedLower() const { return usedLower_; }
  uint32_t UsedUpper() const { return usedUpper_; }

 private:
  friend Result<Sketch> NewSketch(int64_t size);
  std::array<uint32_t, lastseen::kRows> len_{};
  std::array<uint32_t, lastseen::kRows> off_{};
  std::vector<uint64_t> s_;
  uint32_t capacity_ = 0;
  uint32_t usedLower_ = 0;
  uint32_t usedUpper_ = 0;
  uint32_t firstValue_ = 0;
  uint32_t lastValue_ = 0;
};

Result<Sketch> NewSketch(int64_t size);

}  // namespace zr::core::stats::sketch::lastseen32p
