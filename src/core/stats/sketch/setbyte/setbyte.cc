/*
 * Computes a table-driven, reflected CRC-64 of byte strings and uses it as the key of a
 * set::Sketch. NewSketch only wraps a set sketch of the same size. The register starts as all ones
 * and is inverted once at the end. Feed leaves it uninverted, so the three-piece keyTo64 chains
 * pieces into the checksum of their concatenation.
 */
#include "core/stats/sketch/setbyte/setbyte.h"

#include <array>

namespace zr::core::stats::sketch::setbyte {

namespace {

constexpr uint64_t kPoly = 0xC96C5795D7870F42ull;

// Entry i is byte i shifted right eight times through the polynomial, which lets Feed consume one
// byte per table lookup.
constexpr std::array<uint64_t, 256> MakeTable() {
  std::array<uint64_t, 256> t{};
  for (uint64_t i = 0; i < 256; i++) {
    uint64_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint64_t, 256> kTable = MakeTable();

uint64_t Feed(uint64_t crc, const uint8_t* p, size_t n) {
  // The low byte of the register is xored with the input byte to pick the entry, and the rest of
  // the register moves down eight bits.
  for (size_t i = 0; i < n; i++) crc = kTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

uint64_t Feed(uint64_t crc, std::string_view s) {
  return Feed(crc, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace

uint64_t keyTo64(std::span<const uint8_t> bytes) { return ~Feed(~uint64_t{0}, bytes.data(), bytes.size()); }
uint64_t keyTo64(std::string_view text) { return ~Feed(~uint64_t{0}, text); }
uint64_t keyTo64(std::string_view a, std::string_view b, std::string_view c) {
  return ~Feed(Feed(Feed(~uint64_t{0}, a), b), c);
}

Result<Sketch> NewSketch(int64_t size) {
  auto s = set::NewSketch(size);
  if (!s) return Err(s.error());
  return Sketch(std::move(*s));
}

}  // namespace zr::core::stats::sketch::setbyte
