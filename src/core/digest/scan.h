#pragma once
// Token scanners of the digest pass. Each is given the bytes from the read position to the limit
// of the scan (s, n) and returns a length counted from s. None allocates.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/digest/classes.h"
#include "core/digest/runs.h"

namespace zr::core::digest {

// The run of blanks at s, two bytes or more of it; most runs the digester meets are one byte long
// or none, which the inline test below takes without a call.
int64_t skipWhitespaceRun(const uint8_t* s, int64_t n);
inline int64_t skipWhitespace(const uint8_t* s, int64_t n) {
  if (n <= 0 || !isWS(s[0])) return 0;
  if (n == 1 || !isWS(s[1])) return 1;
  return skipWhitespaceRun(s, n);
}
int64_t skipNonwhitespace(const uint8_t* s, int64_t n);
int64_t skipAlphanumeric(const uint8_t* s, int64_t n);
int64_t skipDigitLiteral(const uint8_t* s, int64_t n);
int64_t skipHexLiteral(const uint8_t* s, int64_t n);
// Word bytes, with '$' continuing a run at any position but the first.
int64_t skipWord(const uint8_t* s, int64_t n);
// Bytes at the end of the output w[0..n) that are hexadecimal digits or '?'.
int64_t skipHexLiteralSuffix(const uint8_t* w, int64_t n);
// The output length before the '?' of a hexadecimal run of m bytes: the hexadecimal tail just
// written (w[0..n)) is taken back when the run or the tail is longer than one byte, or when the
// tail is a single '?'.
int64_t takeBackHex(const uint8_t* w, int64_t n, int64_t m);
// s begins with [A-Fa-f]+[0-9].
bool hexLookahead(const uint8_t* s, int64_t n);

struct WordPlus {
  int64_t length;
  int64_t firstDigit;
  int64_t hexStart;
};
// Lower-cases the leading word run of s in place, turning ':' and '=' into '_'.
WordPlus skipWordPlus(uint8_t* s, int64_t n);

// Length of the number at the start of s, or 0; w[0..wn) is the output written so far.
int64_t numberLength(const uint8_t* s, int64_t n, const uint8_t* w, int64_t wn);
// Whether s can start a number at all: a digit, after an optional sign, or "." and a digit. Most
// bytes are not numbers, and this keeps them out of the full scan.
inline bool mayStartNumber(const uint8_t* s, int64_t n) {
  const int64_t i = (n > 0 && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i < n && s[i] >= '0' && s[i] <= '9') return true;
  return i + 1 < n && s[i] == '.' && s[i + 1] >= '0' && s[i + 1] <= '9';
}
inline int64_t skipNumberLiteral(const uint8_t* s, int64_t n, const uint8_t* w, int64_t wn) {
  return mayStartNumber(s, n) ? numberLength(s, n, w, wn) : 0;
}

// Length of the string literal (with adjacent literals joined) that opens at s[0]. alt is 0 when
// there is no alternative quote; doubling makes '' a quote inside an apostrophe literal;
// backslash lets an odd run of backslashes escape a quote.
int64_t skipStringliteral(const uint8_t* s, int64_t n, uint8_t quote, uint8_t alt, bool doubling, bool backslash);

// Position of the first occurrence of needle in hay, or npos; linear in both lengths.
size_t findText(std::string_view hay, std::string_view needle);

// GetVerb's walk over what may come before the verb: blanks, "(" and MySQL version comments.
std::string_view verbOf(std::string_view digest);

// The verb of a digest of eight bytes or more that starts at d, when one eight-byte load tells it:
// its length (below 8), 0 for none, or -1 when the load does not tell and verbOf must. Most digests
// start with their verb, a small letter and then small letters and '_'.
inline int64_t shortVerb(const uint8_t* d) {
#if defined(__SSE2__)
  const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(d));
  const __m128i u = _mm_sub_epi8(x, _mm_set1_epi8('a'));
  const __m128i lower = _mm_cmpeq_epi8(_mm_min_epu8(u, _mm_set1_epi8(25)), u);
  // The verb starts with a small letter: one mask bit tests it, where the mask of letters and '_'
  // would need d[0] besides.
  if ((_mm_movemask_epi8(lower) & 1) == 0) return -1;
  // The eight lanes above the load are 0, which is neither.
  const auto tail =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(lower, _mm_cmpeq_epi8(x, _mm_set1_epi8('_')))));
  if (tail == 0xFF) return -1;
  const auto j = static_cast<int64_t>(__builtin_ctz(~tail));
  // Lane 0 is a letter: told, the compiler takes no test of j against 0 where it is used.
  if (j == 0) __builtin_unreachable();
#else
  namespace w = runs::portable;
  const uint64_t v = w::load64(d);
  const uint64_t tail = (w::atLeast(v, 'a') & ~w::atLeast(v, 'z' + 1)) | w::zeroBytes(v ^ (w::kOnes * '_'));
  if (!isLowCharByte(d[0]) || (~tail & w::kHigh) == 0) return -1;
  const auto j = static_cast<int64_t>(__builtin_ctzll(~tail & w::kHigh) / 8);
#endif
  return d[j] >= 0x7F ? 0 : j;
}

// The statement's verb: the first keyword of the digest, or the empty text.
inline std::string_view GetVerb(std::string_view digest) {
  if (digest.size() >= 8) {
    const int64_t j = shortVerb(reinterpret_cast<const uint8_t*>(digest.data()));
    if (j > 0) return {digest.data(), static_cast<size_t>(j)};
    if (j == 0) return {};
  }
  return verbOf(digest);
}

}  // namespace zr::core::digest
