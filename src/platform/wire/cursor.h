#pragma once
// A bounds-checked reader of wire fields over one byte span: big-endian integers, NUL-terminated
// strings, fixed runs and the rest. Every read checks its own bounds and, when the bytes are not
// there, returns false and leaves the position where it was, so a handler can read a message
// field by field and stop at the first field that does not fit. Nothing throws and nothing is
// copied: the views it hands out point into the span and live as long as it does.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace zr::platform::wire {

// The big-endian integer in the bytes at p, which the caller has checked are there: for a hot
// path whose bounds are already known (the Cursor reads below check their own).
inline uint16_t LoadBe16(const uint8_t* p) noexcept { return uint16_t(uint16_t(p[0]) << 8 | p[1]); }
inline uint32_t LoadBe32(const uint8_t* p) noexcept {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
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
    v = LoadBe16(data_.data() + pos_);
    pos_ += 2;
    return true;
  }
  [[nodiscard]] bool Be32(uint32_t& v) noexcept {
    if (Remaining() < 4) return false;
    v = LoadBe32(data_.data() + pos_);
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
