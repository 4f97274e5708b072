#pragma once
// Unicode case rules over UTF-8 bytes, read the way Go reads them: every byte that does not begin
// a valid sequence is one rune U+FFFD. Case mapping and folding come from ICU (simple, per rune).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zr::core::digest {

struct DecodedRune {
  char32_t rune;
  int size;  // bytes consumed, at least 1 for a non-empty input
};

// The first rune of p[0..n); n must be above 0. Invalid input gives {U+FFFD, 1}.
DecodedRune DecodeRune(const uint8_t* p, size_t n);
// Writes r as UTF-8 into dst (room for 4 bytes) and returns its length; invalid runes are
// written as U+FFFD.
int EncodeRune(char32_t r, uint8_t* dst);
// Number of runes in s, each invalid byte counting as one.
size_t RuneCount(std::string_view s);

// Lower-cases src rune by rune into dst and returns the bytes written; a rune whose lower-case form
// does not fit in the remaining capacity ends the copy. src and dst must not overlap.
size_t LowerInto(const uint8_t* src, size_t n, uint8_t* dst, size_t cap);
// The lower-cased form of s.
std::string ToLower(std::string_view s);

// True when a and b are equal under simple Unicode case folding.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace zr::core::digest
