/*
 * Builds a bit table of the odd primes below kPrimeTableEnd once, on first use, and answers prime
 * queries from it. Bit b of word w stands for the odd number 128w+2b+1, so each 64-bit word covers
 * 128 integers; 2 has no bit and is handled apart. GetPrimesFrom scans set bits upward from a
 * start. RowLengths turns a sketch size into seven consecutive primes from ceil(10·size/7), and
 * RowText formats one row for diagnostics.
 */
#include "core/stats/sketch/lastseen/primes.h"

#include <cmath>

namespace zr::core::stats::sketch::lastseen {

namespace {

struct Table {
  std::array<uint64_t, kPrimeTableWords> words{};
  Table() {
    // Odd-only sieve over the table's own bits: set every odd bit, then clear odd composites.
    words.fill(~uint64_t{0});
    words[0] &= ~uint64_t{1};  // 1 is not prime
    // p·p is computed in 64 bits, and m steps by 2p so only odd multiples are cleared. The sieve
    // stops at the square root of the table end, about 1224.
    for (uint32_t p = 3; uint64_t{p} * p < kPrimeTableEnd; p += 2) {
      if (!Bit(p)) continue;
      for (uint32_t m = p * p; m < kPrimeTableEnd; m += 2 * p) Clear(m);
    }
  }
  // Example: 131 maps to word 131/128 = 1 and bit (131/2)%64 = 1, and 128·1+2·1+1 = 131.
  bool Bit(uint32_t odd) const { return (words[odd / 128] >> ((odd / 2) % 64)) & 1; }
  void Clear(uint32_t odd) { words[odd / 128] &= ~(uint64_t{1} << ((odd / 2) % 64)); }
};

const Table& TheTable() {
  static const Table t;
  return t;
}

}  // namespace

uint64_t PrimeTableWord(uint32_t w) { return w < kPrimeTableWords ? TheTable().words[w] : 0; }

std::vector<uint32_t> GetPrimesFrom(uint32_t start, int64_t n) {
  std::vector<uint32_t> out;
  if (n <= 0) return out;
  // The reserve is capped at 64, so a huge n does not preallocate memory the table could never
  // fill.
  out.reserve(static_cast<size_t>(std::min<int64_t>(n, 64)));
  if (start <= 2) {
    out.push_back(2);
    if (--n == 0) return out;
    start = 3;
  }
  const auto& t = TheTable().words;
  uint32_t w = start / 128;
  if (w >= kPrimeTableWords) return out;
  // An even start maps to the bit of start+1, which is correct because no even number above 2 is
  // prime. For example, start 10 gives w 0 and b 5, which is the number 11.
  for (uint32_t b = (start / 2) % 64; b < 64; b++) {
    if ((t[w] >> b) & 1) {
      out.push_back(128 * w + 2 * b + 1);
      if (--n == 0) return out;
    }
  }
  for (w++; w < kPrimeTableWords; w++) {
    for (uint32_t b = 0; b < 64; b++) {
      if ((t[w] >> b) & 1) {
        out.push_back(128 * w + 2 * b + 1);
        if (--n == 0) return out;
      }
    }
  }
  return out;
}

Result<std::array<uint32_t, kRows>> RowLengths(int64_t size) {
  if (size < 0 || size > kMaxSize) return Err("NewSketch unsupported size");
  // size was bounded above, so size·10 cannot overflow. Example: size 128 gives 1280/7 = 182.86,
  // so start is 183 and the rows begin at 191.
  const auto start = static_cast<uint32_t>(std::ceil(static_cast<double>(size * 10) / 7));
  const auto primes = GetPrimesFrom(start, kRows);
  // At kMaxSize 1048588 the start is 1497983, and exactly seven primes remain in the table; any
  // larger size leaves fewer.
  if (primes.size() < kRows) return Err("NewSketch unsupported size");
  std::array<uint32_t, kRows> rows{};
  for (int i = 0; i < kRows; i++) rows[i] = primes[i];
  return rows;
}

namespace {
template <class T>
std::string RowTextOf(uint32_t len, std::span<const T> row) {
  std::string out = "Modulus " + std::to_string(len) + ": [";
  for (size_t i = 0; i < row.size(); i++) {
    if (i) out += ' ';
    out += std::to_string(row[i]);
  }
  out += "]\n";
  return out;
}
}  // namespace

std::string RowText(uint32_t len, std::span<const uint32_t> row) { return RowTextOf(len, row); }
std::string RowText(uint32_t len, std::span<const uint64_t> row) { return RowTextOf(len, row); }

}  // namespace zr::core::stats::sketch::lastseen
