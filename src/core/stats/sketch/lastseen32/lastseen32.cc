/*
 * Keeps 32-bit times per key in seven rows stored back to back in one vector, row r starting at
 * off[r], with the key using slot key mod len[r] in each row. Update writes into all seven slots,
 * Lookup takes their minimum, and LookupAndUpdate does both in one pass. The rows sit behind a
 * shared_ptr, so copies of a Sketch read and write the same slots, and Reset through any copy
 * clears them for all.
 */
#include "core/stats/sketch/lastseen32/lastseen32.h"

#include <algorithm>
#include <span>

namespace zr::core::stats::sketch::lastseen32 {

Result<Sketch> NewSketch(int64_t size) {
  auto lens = lastseen::RowLengths(size);
  if (!lens) return Err(lens.error());
  Sketch sk;
  sk.rows_ = std::make_shared<Sketch::Rows>();
  sk.rows_->len = *lens;
  uint32_t total = 0;
  for (int i = 0; i < lastseen::kRows; i++) {
    // The offsets are prefix sums of the row lengths. For size 0 the rows 2,3,5,7,11,13,17 start
    // at 0,2,5,10,17,28,41, for a total of 58.
    sk.rows_->off[i] = total;
    total += sk.rows_->len[i];
  }
  sk.rows_->s.assign(total, 0);
  return sk;
}

bool Sketch::Update(uint64_t key, uint32_t t) {
  bool all = true;
  for (int r = 0; r < lastseen::kRows; r++) {
    uint32_t& slot = rows_->s[rows_->off[r] + key % rows_->len[r]];
    // all stays true only if none of the seven slots was 0 before this write.
    if (slot == 0) all = false;
    slot = t;
  }
  return all;
}

uint32_t Sketch::Lookup(uint64_t key) const {
  uint32_t m = 0xFFFFFFFFu;
  for (int r = 0; r < lastseen::kRows; r++) {
    const uint32_t v = rows_->s[rows_->off[r] + key % rows_->len[r]];
    // Once any slot is empty the answer is 0, so the remaining rows are not read.
    if (v == 0) return 0;
    m = std::min(m, v);
  }
  return m;
}

uint32_t Sketch::LookupAndUpdate(uint64_t key, uint32_t t) {
  uint32_t m = 0xFFFFFFFFu;
  bool empty = false;
  for (int r = 0; r < lastseen::kRows; r++) {
    uint32_t& slot = rows_->s[rows_->off[r] + key % rows_->len[r]];
    if (slot == 0) empty = true;
    m = std::min(m, slot);
    slot = t;
  }
  return empty ? 0 : m;
}

// Only the times are zeroed; row lengths and offsets stay.
void Sketch::Reset() { std::fill(rows_->s.begin(), rows_->s.end(), 0); }

std::string Sketch::String() const {
  std::string out;
  for (int r = 0; r < lastseen::kRows; r++) {
    out += lastseen::RowText(rows_->len[r], std::span<const uint32_t>(rows_->s.data() + rows_->off[r], rows_->len[r]));
  }
  return out;
}

}  // namespace zr::core::stats::sketch::lastseen32
