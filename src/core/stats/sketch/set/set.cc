/*
 * Implements a seen-set over seven rows laid out back to back, with key k using slot k mod len[r]
 * in row r. Each slot holds keyTo32(k), which is never 0, so 0 marks an empty slot. Update answers
 * 0 if any of the key's slots was empty, else 2 if any held the key's check value, else 1, and
 * then overwrites all seven.
 */
#include "core/stats/sketch/set/set.h"

#include <algorithm>

namespace zr::core::stats::sketch::set {

Result<Sketch> NewSketch(int64_t size) {
  auto rows = lastseen::RowLengths(size);
  if (!rows) return Err(rows.error());
  Sketch s;
  s.len_ = *rows;
  uint32_t total = 0;
  for (int i = 0; i < lastseen::kRows; i++) {
    s.off_[i] = total;
    total += s.len_[i];
  }
  s.s_.assign(total, 0);
  // Example: size 128 gives row 0 a length of 191, so capacity is (1337+9)/10 = 134.
  s.capacity_ = lastseen::Capacity(s.len_[0]);
  return s;
}

uint8_t Sketch::Update(uint64_t key) {
  const uint32_t v = keyTo32(key);
  uint8_t answer = 1;
  for (int r = 0; r < lastseen::kRows; r++) {
    uint32_t& slot = s_[off_[r] + key % len_[r]];
    // A later empty slot turns an earlier 2 back into 0, because only answer 0 stops the checks.
    if (answer != 0) {
      if (slot == 0) {
        answer = 0;
      } else if (slot == v) {
        answer = 2;
      }
    }
    // Every slot is overwritten whatever the answer.
    slot = v;
  }
  if (answer == 0) {
    usedLower_++;
    usedUpper_++;
  } else if (answer == 1) {
    usedUpper_++;
  }
  return answer;
}

void Sketch::Reset() {
  std::fill(s_.begin(), s_.end(), 0);
  usedLower_ = usedUpper_ = 0;
}

std::string Sketch::String() const {
  std::string out;
  for (int r = 0; r < lastseen::kRows; r++) {
    out += lastseen::RowText(len_[r], std::span<const uint32_t>(s_.data() + off_[r], len_[r]));
  }
  return out;
}

}  // namespace zr::core::stats::sketch::set
