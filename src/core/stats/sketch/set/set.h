#pragma once
// A fixed-memory seen-set of 64-bit keys: seven prime-length rows of 32-bit check values, each key
// touching one slot per row. Answers: 0 never seen, 1 perhaps seen, 2 definitely seen.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/stats/sketch/lastseen/primes.h"
#include "platform/error.h"

namespace zr::core::stats::sketch::set {

// The check value stored for a key: its low 32 bits, else its high ones, else 0x89A50209.
inline uint32_t keyTo32(uint64_t key) {
  auto v = static_cast<uint32_t>(key);
  if (v == 0) v = static_cast<uint32_t>(key >> 32);
  if (v == 0) v = 0x89A50209u;
  return v;
}

class Sketch {
 public:
  // Records the key in every row; the answer says what the rows held before.
  uint8_t Update(uint64_t key);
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
  std::vector<uint32_t> s_;  // the rows, one after the other
  uint32_t capacity_ = 0;
  uint32_t usedLower_ = 0;
  uint32_t usedUpper_ = 0;
};

Result<Sketch> NewSketch(int64_t size);

}  // namespace zr::core::stats::sketch::set
