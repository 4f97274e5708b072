#pragma once
// A reading of the binary record for tests, written apart from the encoder: every field is taken
// at its offset and every length is checked against the bytes that are there.
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zr::core::aggregator::testing {

struct ParsedPoint {
  std::string name;
  double value = 0;
  char kind = 0;
};

struct ParsedRecord {
  uint16_t total = 0;
  uint16_t count = 0;
  uint64_t host = 0;
  uint32_t ts = 0;
  std::vector<ParsedPoint> points;
};

inline uint64_t BigEndian(std::span<const uint8_t> b, size_t off, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; i++) v = (v << 8) | b[off + i];
  return v;
}

// The record at the front of b, or none when any length disagrees with the bytes.
inline std::optional<ParsedRecord> ParseRecord(std::span<const uint8_t> b) {
  if (b.size() < 16) return std::nullopt;
  ParsedRecord r;
  r.total = static_cast<uint16_t>(BigEndian(b, 0, 2));
  r.count = static_cast<uint16_t>(BigEndian(b, 2, 2));
  r.host = BigEndian(b, 4, 8);
  r.ts = static_cast<uint32_t>(BigEndian(b, 12, 4));
  if (r.total < 16 || r.total > b.size()) return std::nullopt;
  size_t off = 16;
  for (int i = 0; i < r.count; i++) {
    if (off + 10 > r.total) return std::nullopt;
    ParsedPoint p;
    const uint64_t bits = BigEndian(b, off, 8);
    std::memcpy(&p.value, &bits, 8);
    p.kind = static_cast<char>(b[off + 8]);
    const size_t len = b[off + 9];
    off += 10;
    if (off + len > r.total) return std::nullopt;
    p.name.assign(reinterpret_cast<const char*>(b.data() + off), len);
    off += len;
    r.points.push_back(std::move(p));
  }
  if (off != r.total) return std::nullopt;
  return r;
}

}  // namespace zr::core::aggregator::testing
