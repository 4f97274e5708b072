#pragma once
// A bounds-checked reader of wire fields over one byte span: big-endian integers, NUL-terminated
// strings, fixed runs and the rest. Every read checks its own bounds and, when the bytes are not
// there, returns false and leaves the position where it was, so a handler can read a message
// field by field and stop at the first field that does not fit. Nothing throws and nothing is
// copied: the views it hands out point into the span and live as long as it does.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace zr::platform::wire {

// Big-endian fields at p, for hot paths that have checked the bounds of a whole header once: the
// bytes p[0..1] (p[0..3]) must be there. One load and one byte swap, where shifts byte by byte cost
// several instructions a field.
inline uint16_t Be16At(const uint8_t* p) noexcept {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return std::endian::native == std::endian::big ? v : std::byteswap(v);
}
inline uint32_t Be32At(const uint8_t* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return std::endian::native == std::endian::big ? v : std::byteswap(v);
}
// A little-endian field (a capturing host's own byte order, as in BSD loopback headers).
inline uint32_t Le32At(const uint8_t* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return std::endian::native == std::endian::little ? v : std::byteswap(v);
}

class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> data) noexcept : data_(data) {}

  size_t Offset() const noexcept { return pos_; }
  size_t Remaining() const noexcept { return data_.size() - pos_; }
  bool AtEnd() const noexcept { return pos_ == data_.size(); }
  // The unread bytes, not consumed.
  std::span<const uint8_t> Peek() const noexcept { return data_.subspan(pos_); }

  [[nodiscard]] bool U8(uint8_t& v) noexcept {
    if (Remaining() < 1) return false;
    v = data_[pos_++];
    return true;
  }
  [[nodiscard]] bool Be16(uint16_t& v) noexcept {
    if (Remaining() < 2) return false;
    v = Be16At(data_.data() + pos_);
    pos_ += 2;
    return true;
  }
  [[nodiscard]] bool Be32(uint32_t& v) noexcept {
    if (Remaining() < 4) return false;
    v = Be32At(data_.data() + pos_);
    pos_ += 4;
    return true;
  }
  // A signed 32-bit field (two's complement on the wire).
  [[nodiscard]] bool Be32(int32_t& v) noexcept {
    uint32_t u = 0;
    if (!Be32(u)) return false;
    v = int32_t(u);
    return true;
  }
  // The bytes before the next NUL; the NUL is consumed too. False when no NUL follows.
  [[nodiscard]] bool CStr(std::string_view& s) noexcept {
    if (AtEnd()) return false;
    const auto* start = data_.data() + pos_;
    const auto* nul = static_cast<const uint8_t*>(std::memchr(start, 0, Remaining()));
    if (nul == nullptr) return false;
    s = std::string_view(reinterpret_cast<const char*>(start), size_t(nul - start));
    pos_ += s.size() + 1;
    return true;
  }
  // The next n bytes.
  [[nodiscard]] bool Bytes(size_t n, std::span<const uint8_t>& out) noexcept {
    if (Remaining() < n) return false;
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  [[nodiscard]] bool Skip(size_t n) noexcept {
    if (Remaining() < n) return false;
    pos_ += n;
    return true;
  }
  // Everything left; the cursor ends at the end.
  std::span<const uint8_t> Rest() noexcept {
    const auto r = data_.subspan(pos_);
    pos_ = data_.size();
    return r;
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

}  // namespace zr::platform::wire
