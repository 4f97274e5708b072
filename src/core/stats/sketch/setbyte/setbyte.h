#pragma once
// The seen-set keyed by byte strings, through their CRC-64/XZ checksum.
#include <cstdint>
#include <span>
#include <string_view>

#include "core/stats/sketch/set/set.h"

namespace zr::core::stats::sketch::setbyte {

// CRC-64/XZ (ECMA-182 polynomial, reflected, initial value and final xor all ones).
uint64_t keyTo64(std::span<const uint8_t> bytes);
uint64_t keyTo64(std::string_view text);
// The checksum of a + b + c, as one string, without joining them.
uint64_t keyTo64(std::string_view a, std::string_view b, std::string_view c);

class Sketch {
 public:
  explicit Sketch(set::Sketch s) : s_(std::move(s)) {}
  uint8_t Update(std::span<const uint8_t> bytes) { return s_.Update(keyTo64(bytes)); }
  uint8_t Update(std::string_view text) { return s_.Update(keyTo64(text)); }
  uint8_t UpdateKey(uint64_t key) { return s_.Update(key); }
  void Reset() { s_.Reset(); }
  std::string String() const { return s_.String(); }
  const set::Sketch& Set() const { return s_; }

 private:
  set::Sketch s_;
};

Result<Sketch> NewSketch(int64_t size);

}  // namespace zr::core::stats::sketch::setbyte
