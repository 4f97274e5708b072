#pragma once
// Fixed-memory last-seen times of 64-bit keys: seven prime-length rows of 32-bit times (callers
// store Unix seconds; 0 is an empty slot). Copies share the rows.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/stats/sketch/lastseen/primes.h"
#include "platform/error.h"

namespace zr::core::stats::sketch::lastseen32 {

class Sketch {
 public:
  Sketch() = default;  // no rows: use NewSketch
  // Writes t into the key's slots; true when all seven were taken before (perhaps seen).
  bool Update(uint64_t key, uint32_t t);
  // The smallest of the key's slots, 0 as soon as one is empty.
  uint32_t Lookup(uint64_t key) const;
  // Lookup, then writes t into the key's slots.
  uint32_t LookupAndUpdate(uint64_t key, uint32_t t);
  void Reset();
  std::string String() const;
  uint32_t RowLength(int row) const { return rows_->len[row]; }

 private:
  friend Result<Sketch> NewSketch(int64_t size);
  struct Rows {
    std::array<uint32_t, lastseen::kRows> len{};
    std::array<uint32_t, lastseen::kRows> off{};
    std::vector<uint32_t> s;
  };
  std::shared_ptr<Rows> rows_;
};

Result<Sketch> NewSketch(int64_t size);

}  // namespace zr::core::stats::sketch::lastseen32
