#pragma once
// The prime row lengths shared by every sketch: seven rows whose lengths are consecutive primes,
// taken from a bit table of the odd primes below 1,498,112.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"

namespace zr::core::stats::sketch::lastseen {

inline constexpr uint32_t kPrimeTableWords = 11704;
inline constexpr uint32_t kPrimeTableEnd = kPrimeTableWords * 128;  // 1,498,112
inline constexpr int kRows = 7;
// The largest size NewSketch accepts: larger ones leave fewer than seven primes in the table.
inline constexpr int64_t kMaxSize = 1048588;

// Word w of the table: bit b is set exactly when 128w + 2b + 1 is prime.
uint64_t PrimeTableWord(uint32_t w);

// The first n primes at or above start, ascending; shorter when the table ends first.
std::vector<uint32_t> GetPrimesFrom(uint32_t start, int64_t n);

// The seven row lengths for a requested size (the primes from ceil(size x 10 / 7)), or the error
// "NewSketch unsupported size" when the table holds fewer than seven of them (or size < 0).
Result<std::array<uint32_t, kRows>> RowLengths(int64_t size);

// "Modulus <len>: [v v ...]\n", one row of a sketch's diagnostic text.
std::string RowText(uint32_t len, std::span<const uint32_t> row);
std::string RowText(uint32_t len, std::span<const uint64_t> row);

// 70 % of the shortest row, rounded up.
inline uint32_t Capacity(uint32_t row0) { return (7 * row0 + 9) / 10; }

}  // namespace zr::core::stats::sketch::lastseen
