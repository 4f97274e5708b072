/*
 * Decodes and encodes UTF-8 rune by rune, and builds case lowering and case-insensitive comparison
 * on top, taking per-rune case data from ICU. RuneCount, LowerInto and EqualFold all step by the
 * size DecodeRune returns, which is at least 1, so every loop advances and each invalid byte
 * stands for one U+FFFD. ASCII bytes bypass ICU in LowerInto and EqualFold. ToLower sizes the
 * buffer that LowerInto fills.
 */
#include "core/digest/unicode.h"

#include <unicode/uchar.h>

namespace zr::core::digest {

namespace {
constexpr char32_t kRuneError = 0xFFFD;
constexpr char32_t kMaxRune = 0x10FFFF;
}  // namespace

DecodedRune DecodeRune(const uint8_t* p, size_t n) {
  const uint8_t b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // C0 and C1 could only start overlong two-byte forms, so they are excluded.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // n is checked before p[1] is read, and cont(2) guards the third byte.
    if (n < 2) return {kRuneError, 1};
    const uint8_t b1 = p[1];
    // Overlong forms and surrogates are invalid.
    const bool ok1 = b0 == 0xE0   ? (b1 >= 0xA0 && b1 <= 0xBF)
                     : b0 == 0xED ? (b1 >= 0x80 && b1 <= 0x9F)
                                  : (b1 & 0xC0) == 0x80;
    if (!ok1 || !cont(2)) return {kRuneError, 1};
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (p[2] & 0x3F)), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (n < 2) return {kRuneError, 1};
    const uint8_t b1 = p[1];
    // F0 needs a second byte of at least 0x90 to rule out overlong forms. F4 needs one of at most
    // 0x8F to stay at or below U+10FFFF.
    const bool ok1 = b0 == 0xF0   ? (b1 >= 0x90 && b1 <= 0xBF)
                     : b0 == 0xF4 ? (b1 >= 0x80 && b1 <= 0x8F)
                                  : (b1 & 0xC0) == 0x80;
    if (!ok1 || !cont(2) || !cont(3)) return {kRuneError, 1};
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F)), 4};
  }
  // Continuation bytes and the leads F5 to FF each decode as U+FFFD of size 1.
  return {kRuneError, 1};
}

int EncodeRune(char32_t r, uint8_t* dst) {
  // Replacements take three bytes. For example, 0xE9 is below 0x800, so it becomes 0xC3 0xA9.
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    dst[0] = static_cast<uint8_t>(r);
    return 1;
  }
  if (r < 0x800) {
    dst[0] = static_cast<uint8_t>(0xC0 | (r >> 6));
    dst[1] = static_cast<uint8_t>(0x80 | (r & 0x3F));
    return 2;
  }
  if (r < 0x10000) {
    dst[0] = static_cast<uint8_t>(0xE0 | (r >> 12));
    dst[1] = static_cast<uint8_t>(0x80 | ((r >> 6) & 0x3F));
    dst[2] = static_cast<uint8_t>(0x80 | (r & 0x3F));
    return 3;
  }
  dst[0] = static_cast<uint8_t>(0xF0 | (r >> 18));
  dst[1] = static_cast<uint8_t>(0x80 | ((r >> 12) & 0x3F));
  dst[2] = static_cast<uint8_t>(0x80 | ((r >> 6) & 0x3F));
  dst[3] = static_cast<uint8_t>(0x80 | (r & 0x3F));
  return 4;
}

size_t RuneCount(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += DecodeRune(p + i, s.size() - i).size;
  return n;
}

size_t LowerInto(const uint8_t* src, size_t n, uint8_t* dst, size_t cap) {
  size_t o = 0;
  uint8_t tmp[4];
  for (size_t i = 0; i < n;) {
    if (src[i] < 0x80) {
      if (o >= cap) break;
      const uint8_t c = src[i++];
      dst[o++] = (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c;
      continue;
    }
    // An invalid byte decodes as U+FFFD and is written as three bytes.
    const DecodedRune d = DecodeRune(src + i, n - i);
    const int len = EncodeRune(static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.rune))), tmp);
    // A rune that does not fit stops the copy before any of its bytes are written, so the output
    // never ends in a partial sequence.
    if (o + static_cast<size_t>(len) > cap) break;
    for (int k = 0; k < len; ++k) dst[o++] = tmp[k];
    i += static_cast<size_t>(d.size);
  }
  return o;
}

std::string ToLower(std::string_view s) {
  // Three bytes per input byte covers the widest growth: one invalid byte becoming a three-byte
  // U+FFFD.
  std::string out(s.size() * 3, '\0');
  const size_t n = LowerInto(reinterpret_cast<const uint8_t*>(s.data()), s.size(),
                             reinterpret_cast<uint8_t*>(out.data()), out.size());
  out.resize(n);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  const auto* p = reinterpret_cast<const uint8_t*>(a.data());
  const auto* q = reinterpret_cast<const uint8_t*>(b.data());
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    // The byte shortcut applies only when both sides are ASCII. Otherwise both sides are decoded
    // and compared by folding.
    if (p[i] < 0x80 && q[j] < 0x80) {
      uint8_t x = p[i++], y = q[j++];
      if (x >= 'A' && x <= 'Z') x = static_cast<uint8_t>(x + 32);
      if (y >= 'A' && y <= 'Z') y = static_cast<uint8_t>(y + 32);
      if (x != y) return false;
      continue;
    }
    const DecodedRune r = DecodeRune(p + i, a.size() - i);
    const DecodedRune s = DecodeRune(q + j, b.size() - j);
    i += static_cast<size_t>(r.size);
    j += static_cast<size_t>(s.size);
    // Any two invalid bytes decode as U+FFFD and so count as equal.
    if (r.rune == s.rune) continue;
    if (u_foldCase(static_cast<UChar32>(r.rune), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(s.rune), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
  }
  // Leftover input on either side, as in "ab" against "abc", makes the texts unequal.
  return i == a.size() && j == b.size();
}

}  // namespace zr::core::digest
