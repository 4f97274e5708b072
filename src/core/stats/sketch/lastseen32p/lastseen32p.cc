/*
 * Like the 32-bit last-seen sketch, but each 64-bit slot stores the time in its high half and the
 * key's low 32 bits as check bits. A slot whose check bits match therefore lets the answer rise
 * from "perhaps seen" to "seen". firstValue_ and lastValue_ clamp the stored times so they never
 * decrease. usedLower_ counts calls that answered 0, and usedUpper_ counts calls that answered 0
 * or 1.
 */
#include "core/stats/sketch/lastseen32p/lastseen32p.h"

#include <algorithm>
#include <span>

namespace zr::core::stats::sketch::lastseen32p {

Result<Sketch> NewSketch(int64_t size) {
  auto lens = lastseen::RowLengths(size);
  if (!lens) return Err(lens.error());
  Sketch sk;
  sk.len_ = *lens;
  uint32_t total = 0;
  for (int i = 0; i < lastseen::kRows; i++) {
    sk.off_[i] = total;
    total += sk.len_[i];
  }
  sk.s_.assign(total, 0);
  sk.capacity_ = lastseen::Capacity(sk.len_[0]);
  return sk;
}

std::pair<uint32_t, uint8_t> Sketch::LookupAndUpdate(uint64_t key, uint32_t now) {
  uint32_t t;
  // firstValue_ is 0 only before the first call since construction or Reset. Time 0 is stored as
  // 1, so every stored entry is nonzero and cannot be mistaken for an empty slot.
  if (firstValue_ == 0) {
    t = now == 0 ? 1 : now;
    firstValue_ = lastValue_ = t;
  } else if (now >= lastValue_) {
    t = lastValue_ = now;
  } else {
    // An earlier time stores the latest one again. Example: after 160, a call with 150 writes 160.
    t = lastValue_;
  }
  const uint64_t entry = (uint64_t{t} << 32) | (key & 0xFFFFFFFFu);
  uint8_t answer = 1;
  uint32_t result = 0xFFFFFFFFu;
  for (int r = 0; r < lastseen::kRows; r++) {
    uint64_t& slot = s_[off_[r] + key % len_[r]];
    const uint64_t e = slot;
    // Once any slot is empty the answer stays 0 with result 0, and the loop goes on only to write
    // the entries.
    if (answer != 0 && e == 0) {
      answer = 0;
      result = 0;
    } else if (answer == 1) {
      // The first row whose check bits match fixes answer 2 and returns that row's time. Until a
      // row matches, result is the smallest time seen so far.
      if ((e & 0xFFFFFFFFu) == (key & 0xFFFFFFFFu)) {
        answer = 2;
        result = static_cast<uint32_t>(e >> 32);
      } else {
        result = std::min(result, static_cast<uint32_t>(e >> 32));
      }
    }
    slot = entry;
  }
  if (answer == 0) {
    usedLower_++;
    usedUpper_++;
  } else if (answer == 1) {
    usedUpper_++;
  }
  return {result, answer};
}

void Sketch::Reset() {
  std::fill(s_.begin(), s_.end(), 0);
  usedLower_ = usedUpper_ = firstValue_ = lastValue_ = 0;
}

std::string Sketch::String() const {
  std::string out;
  for (int r = 0; r < lastseen::kRows; r++) {
    out += lastseen::RowText(len_[r], std::span<const uint64_t>(s_.data() + off_[r], len_[r]));
  }
  return out;
}

}  // namespace zr::core::stats::sketch::lastseen32p
