#pragma once
// Runs of blanks and of letters measured sixteen (SSE2) or eight (portable) bytes at a time, and
// the search for a closing quote. The choice is made once, when the package is compiled: SSE2 is
// part of every x86-64 processor, and runs in statement text are short, so wider vectors would
// rarely fill.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/digest/classes.h"

namespace zr::core::digest::runs {

namespace detail {
// Blank run over lanes of Lanes bytes whose blank bits lanes() gives, then byte by byte.
template <int64_t Lanes, unsigned (*lanes)(const uint8_t*)>
inline int64_t blankRunOf(const uint8_t* s, int64_t n) {
  constexpr unsigned kAll = (1u << Lanes) - 1;
  int64_t i = 0;
  while (i + Lanes <= n) {
    const unsigned m = lanes(s + i);
    if (m != kAll) return i + __builtin_ctz(~m);
    i += Lanes;
  }
  while (i < n && isWS(s[i])) ++i;
  return i;
}

// A byte of a word's plain run: a letter, '_' or '$' (a digit needs the word's own rules).
inline constexpr std::array<bool, 256> kWordRun = classes_detail::Make(
    [](unsigned b) { return classes_detail::Upper(b) || classes_detail::Lower(b) || b == '_' || b == '$'; });
inline bool isWordRunByte(uint8_t c) { return kWordRun[c]; }

// A byte that a VALUES list's scan must look at inside the list's parentheses: quotes, parentheses,
// commas and the "/" of a comment; it steps over every other byte.
inline constexpr std::array<bool, 256> kValuesStop = classes_detail::Make(
    [](unsigned b) { return b == '\'' || b == '"' || b == '(' || b == ')' || b == ',' || b == '/'; });

// valuesRun byte by byte, from s[i].
inline int64_t valuesRunBytes(const uint8_t* s, int64_t i, int64_t n, bool& plain) {
  while (i < n && !kValuesStop[s[i]]) {
    plain = plain || !isWS(s[i]);
    ++i;
  }
  return i;
}

// The run of word bytes at the start of in[0..n) copied to out with the letters lower-cased, byte
// by byte; -1, with nothing written, when the run stops at a digit before n.
inline int64_t copyWordRunBytes(const uint8_t* in, uint8_t* out, int64_t n) {
  int64_t len = 0;
  while (len < n && isWordRunByte(in[len])) ++len;
  if (len < n && isDigitByte(in[len])) return -1;
  for (int64_t i = 0; i < len; ++i) out[i] = isHighCharByte(in[i]) ? static_cast<uint8_t>(in[i] + 32) : in[i];
  return len;
}

// A byte that ends a quoted name's plain run: a digit, '_' or '.', each of which the name's copy
// looks at on its own or with the byte after it.
inline constexpr std::array<bool, 256> kNameStop =
    classes_detail::Make([](unsigned b) { return classes_detail::Digit(b) || b == '_' || b == '.'; });

// copyNameRun byte by byte, from in[i].
inline int64_t copyNameRunBytes(const uint8_t* in, uint8_t* out, int64_t i, int64_t n) {
  while (i < n && !kNameStop[in[i]]) {
    const uint8_t c = in[i];
    out[i] = isHighCharByte(c) ? static_cast<uint8_t>(c + 32) : c;
    ++i;
  }
  return i;
}

// quoteAfter byte by byte.
inline int64_t quoteAfterBytes(const uint8_t* s, uint8_t quote) {
  for (int64_t i = 1; i <= 16; ++i) {
    if (s[i] == quote) return i;
  }
  return 0;
}

// The rest of a letter run from in[i], byte by byte.
inline int64_t lowerTail(const uint8_t* in, uint8_t* out, int64_t i, int64_t n) {
  while (i < n && isCharByte(in[i])) {
    const uint8_t c = in[i];
    out[i] = isHighCharByte(c) ? static_cast<uint8_t>(c + 32) : c;
    ++i;
  }
  return i;
}
}  // namespace detail

// Word-at-a-time forms, for processors without SSE2 (and tested everywhere).
namespace portable {
inline constexpr int64_t kLanes = 8;
inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kHigh = 0x8080808080808080ULL;

inline uint64_t load64(const uint8_t* s) {
  uint64_t v;
  std::memcpy(&v, s, 8);
  return v;
}
// High bit of each byte of v that is zero.
inline uint64_t zeroBytes(uint64_t v) { return ~(((v & ~kHigh) + ~kHigh) | v | ~kHigh); }
// High bit of each byte of v below 0x80 that is at least c (1 <= c <= 0x80).
inline uint64_t atLeast(uint64_t v, uint8_t c) { return ((v & ~kHigh) + kOnes * (0x80u - c)) & ~v & kHigh; }

// Lane bits (bit i for byte i) of the blanks among s[0..8).
inline unsigned blankLanes(const uint8_t* s) {
  const uint64_t v = load64(s);
  const uint64_t blank = ((~atLeast(v, 0x21) & ~v) | zeroBytes(v ^ (kOnes * 0xA0))) & kHigh;
  unsigned m = 0;
  for (int i = 0; i < 8; ++i) m |= static_cast<unsigned>((blank >> (8 * i + 7)) & 1) << i;
  return m;
}

// High bit of each byte of v that is an ASCII letter.
inline uint64_t letterBytes(uint64_t v) {
  const uint64_t t = v | (kOnes * 0x20);
  return atLeast(t, 'a') & ~atLeast(t, 'z' + 1);
}

inline int64_t blankRun(const uint8_t* s, int64_t n) { return detail::blankRunOf<kLanes, blankLanes>(s, n); }

inline void store64(uint8_t* s, uint64_t v) { std::memcpy(s, &v, 8); }

// What copyShortWordRun returns for a run that fills all eight bytes.
inline constexpr int64_t kLongRun = -2;

// copyWordRun for a run shorter than eight bytes, from one load: in[0..8) is readable, and so is
// out[0..8), which trails in. Returns kLongRun, with nothing written, when the first eight bytes
// all belong to the run.
inline int64_t copyShortWordRun(const uint8_t* in, uint8_t* out, int64_t n) {
  const uint64_t v = load64(in);
  const uint64_t letters = letterBytes(v);
  const uint64_t run = letters | zeroBytes(v ^ (kOnes * '_')) | zeroBytes(v ^ (kOnes * '$'));
  if (run == kHigh) return kLongRun;
  const int64_t k = __builtin_ctzll(~run & kHigh) / 8;
  int64_t len = n;
  if (k < n) {
    if (isDigitByte(in[k])) return -1;
    len = k;
  }
  // The bytes after the run are stored back as they were (len < 8 here); the old ones are loaded
  // after v, so an out that trails in sees the result of a byte-by-byte copy.
  const uint64_t keep = ~uint64_t{0} << (8 * len);
  store64(out, ((v | (letters >> 2)) & ~keep) | (load64(out) & keep));
  return len;
}

// in[0..avail) is readable (avail >= n); out trails in.
inline int64_t copyWordRun(const uint8_t* in, uint8_t* out, int64_t n, int64_t avail) {
  if (avail >= kLanes) {
    if (const int64_t len = copyShortWordRun(in, out, n); len != kLongRun) return len;
  }
  return detail::copyWordRunBytes(in, out, n);
}

// Index of the first c in s[0..n), or n.
inline int64_t findByte(const uint8_t* s, int64_t n, uint8_t c) {
  if (n <= 0) return 0;
  const void* hit = std::memchr(s, c, static_cast<size_t>(n));
  return hit == nullptr ? n : static_cast<const uint8_t*>(hit) - s;
}

inline int64_t valuesRun(const uint8_t* s, int64_t n, bool& plain) { return detail::valuesRunBytes(s, 0, n, plain); }

inline int64_t copyNameRun(const uint8_t* in, uint8_t* out, int64_t n, int64_t) {
  return detail::copyNameRunBytes(in, out, 0, n);
}

inline int64_t quoteAfter(const uint8_t* s, uint8_t quote) { return detail::quoteAfterBytes(s, quote); }

inline int64_t lowerLetterRun(const uint8_t* in, uint8_t* out, int64_t n) {
  int64_t i = 0;
  while (i + kLanes <= n && letterBytes(load64(in + i)) == kHigh) {
    const uint64_t lowered = load64(in + i) | (kOnes * 0x20);
    std::memcpy(out + i, &lowered, 8);
    i += kLanes;
  }
  return detail::lowerTail(in, out, i, n);
}
}  // namespace portable

#if defined(__SSE2__)
namespace sse2 {
inline constexpr int64_t kLanes = 16;

// Lane bits of the blanks (bytes up to 0x20, and 0xA0) among s[0..16).
inline unsigned blankLanes(const uint8_t* s) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x20)), x);
  const __m128i nbsp = _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(0xA0)));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(low, nbsp)));
}

// All-ones lanes where x holds an ASCII letter: with the case bit set, the letters are moved onto
// the 26 smallest signed bytes, which one signed compare tells.
inline __m128i letterMask(__m128i x) {
  const __m128i t = _mm_add_epi8(_mm_or_si128(x, _mm_set1_epi8(0x20)), _mm_set1_epi8(static_cast<char>(0x80 - 'a')));
  return _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(-128 + 26)), t);
}

inline int64_t blankRun(const uint8_t* s, int64_t n) { return detail::blankRunOf<kLanes, blankLanes>(s, n); }

// All-ones lanes where x holds a letter, '_' or '$'; letters gives the letter lanes alone.
inline __m128i wordRunMask(__m128i x, __m128i& letters) {
  letters = letterMask(x);
  const __m128i other = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('_')), _mm_cmpeq_epi8(x, _mm_set1_epi8('$')));
  return _mm_or_si128(letters, other);
}

// Sixteen set bytes, then sixteen clear ones: the sixteen from kFirstLanes + 16 - k set exactly the
// first k lanes, one load where a compare would take a broadcast and four more steps.
inline constexpr uint8_t kFirstLanes[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// All-ones in lanes [0, k), for 0 <= k <= 16.
inline __m128i firstLanes(int k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kFirstLanes + 16 - k)); }

// Stores the first k lanes of v at out and leaves the bytes after them as they were; out[0..16)
// must be readable. The old bytes are loaded before the store, so out may trail the input v came
// from by any distance.
inline void storeFirst(uint8_t* out, __m128i v, int k) {
  const __m128i lanes = firstLanes(k);
  const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_or_si128(_mm_and_si128(lanes, v), _mm_andnot_si128(lanes, old)));
}

inline __m128i lowered(__m128i x, __m128i letters) {
  return _mm_or_si128(x, _mm_and_si128(letters, _mm_set1_epi8(0x20)));
}

// A run longer than one vector: measured first, then copied.
inline int64_t copyLongWordRun(const uint8_t* in, uint8_t* out, int64_t n, int64_t avail) {
  int64_t i = 0;
  __m128i letters;
  for (;;) {
    if (i >= n) break;
    if (i + kLanes > avail) {
      while (i < n && detail::isWordRunByte(in[i])) ++i;
      break;
    }
    const auto m = static_cast<unsigned>(
        _mm_movemask_epi8(wordRunMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), letters)));
    if (m != 0xFFFF) {
      i += __builtin_ctz(~m);
      break;
    }
    i += kLanes;
  }
  if (i < n && isDigitByte(in[i])) return -1;
  const int64_t len = i < n ? i : n;
  int64_t j = 0;
  for (; j + kLanes <= len; j += kLanes) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + j));
    wordRunMask(x, letters);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), lowered(x, letters));
  }
  if (j < len) {
    if (j + kLanes <= avail) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + j));
      wordRunMask(x, letters);
      storeFirst(out + j, lowered(x, letters), static_cast<int>(len - j));
    } else {
      detail::copyWordRunBytes(in + j, out + j, len - j);
    }
  }
  return len;
}

// The run of letters, '_' and '$' at the start of in[0..n) copied to out with its letters
// lower-cased; returns its length, or -1 with nothing written when the run stops at a digit
// before n. in[0..avail) is readable (avail >= n); out may trail in, never lead it.
// copyWordRun's eight-byte form on vector lanes: in[0..8) and out[0..8) are readable.
inline int64_t copyShortWordRun(const uint8_t* in, uint8_t* out, int64_t n) {
  const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in));
  __m128i letters;
  // The eight lanes above the load are 0, which is not in the run.
  const auto m = static_cast<unsigned>(_mm_movemask_epi8(wordRunMask(x, letters)));
  if (m == 0xFF) return detail::copyWordRunBytes(in, out, n);
  const int64_t k = __builtin_ctz(~m);
  int64_t len = n;
  if (k < n) {
    if (isDigitByte(in[k])) return -1;
    len = k;
  }
  // The bytes after the run are stored back as they were (len < 8 here).
  const uint64_t keep = ~uint64_t{0} << (8 * len);
  const auto low = static_cast<uint64_t>(_mm_cvtsi128_si64(lowered(x, letters)));
  portable::store64(out, (low & ~keep) | (portable::load64(out) & keep));
  return len;
}

inline int64_t copyWordRun(const uint8_t* in, uint8_t* out, int64_t n, int64_t avail) {
  // Near the buffer's end one vector would read past it: the eight-byte form, where eight remain.
  if (__builtin_expect(avail < kLanes, 0)) {
    return avail >= 8 ? copyShortWordRun(in, out, n) : detail::copyWordRunBytes(in, out, n);
  }
  // Most words fit in one vector: one load measures the run and supplies its bytes.
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  __m128i letters;
  const auto m = static_cast<unsigned>(_mm_movemask_epi8(wordRunMask(x, letters)));
  int64_t len;
  if (m != 0xFFFF) {
    const int k = __builtin_ctz(~m);
    if (k < n) {
      if (isDigitByte(in[k])) return -1;
      len = k;
    } else {
      len = n;
    }
  } else if (n <= kLanes) {
    len = n;
  } else {
    return copyLongWordRun(in, out, n, avail);
  }
  storeFirst(out, lowered(x, letters), static_cast<int>(len));
  return len;
}

// A word's first sixteen bytes, measured: the length of its run of letters and '_' there, or
// kLongRun when all sixteen belong to it, and the bytes with their letters lower-cased. Whether a
// digit or a '$' ends the run (when the word takes its own rules, and nothing is to be copied) is
// left to the caller, which reads the byte after it anyway: a '$' inside a name is rare enough
// not to be worth its compare at every word.
struct WordVector {
  __m128i lowered;
  int64_t len;
};
inline WordVector measureWordRun(const uint8_t* in) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i letters = letterMask(x);
  const auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(letters, _mm_cmpeq_epi8(x, _mm_set1_epi8('_')))));
  return {lowered(x, letters), m == 0xFFFF ? portable::kLongRun : __builtin_ctz(~m)};
}

// Copies the run that measureWordRun found at in (v.len >= 0) to out, which trails in. The bytes
// from the end of out's run up to in may change as well (the main loop reads them no more): when
// out trails in by a vector or more, the run is stored as a whole vector, with no merge of the
// bytes after it.
inline void storeWordRun(uint8_t* out, const uint8_t* in, const WordVector& v) {
  if (in - out >= kLanes) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v.lowered);
  } else {
    storeFirst(out, v.lowered, static_cast<int>(v.len));
  }
}

// copyWordRun for a run of thirty-two bytes or more, out of line: the common short word then keeps
// its vector constants out of registers, which would be loaded at every word.
[[gnu::noinline]] inline int64_t copyVeryLongWordRun(const uint8_t* in, uint8_t* out, int64_t n, int64_t avail) {
  return copyLongWordRun(in, out, n, avail);
}

inline int64_t lowerLetterRun(const uint8_t* in, uint8_t* out, int64_t n) {
  int64_t i = 0;
  while (i + kLanes <= n) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i letters = letterMask(x);
    const auto m = static_cast<unsigned>(_mm_movemask_epi8(letters));
    const __m128i lowered = _mm_or_si128(x, _mm_and_si128(letters, _mm_set1_epi8(0x20)));
    if (m == 0xFFFF) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), lowered);
      i += kLanes;
      continue;
    }
    // Only the run's lanes change: the others are stored back as they were. Both loads come
    // before the store, and out trails in, so the result is that of a byte-by-byte copy.
    const int k = __builtin_ctz(~m);
    const __m128i run = firstLanes(k);
    const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_or_si128(_mm_and_si128(run, lowered), _mm_andnot_si128(run, old)));
    return i + k;
  }
  return detail::lowerTail(in, out, i, n);
}
// The bytes of s[0..n) before the first that kValuesStop marks; plain is set when one of them is
// no blank, and left as it was otherwise.
inline int64_t valuesRun(const uint8_t* s, int64_t n, bool& plain) {
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i quotes = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\'')), _mm_cmpeq_epi8(x, _mm_set1_epi8('"')));
    // "(" and ")" are 0x28 and 0x29: one compare of the byte with its low bit cleared.
    const __m128i parens = _mm_cmpeq_epi8(_mm_and_si128(x, _mm_set1_epi8(static_cast<char>(0xFE))), _mm_set1_epi8('('));
    const __m128i others = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(',')), _mm_cmpeq_epi8(x, _mm_set1_epi8('/')));
    const auto stop = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quotes, parens), others)));
    const auto blank = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x20)), x),
                                       _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(0xA0))))));
    // The lanes before the first stop, or all sixteen.
    const unsigned before = (stop & (0u - stop)) - 1u;
    if ((~blank & before & 0xFFFF) != 0) plain = true;
    if (stop != 0) return i + __builtin_ctz(stop);
  }
  return detail::valuesRunBytes(s, i, n, plain);
}

// copyNameRun sixteen bytes at a time while sixteen are readable, then byte by byte.
inline int64_t copyNameRun(const uint8_t* in, uint8_t* out, int64_t n, int64_t avail) {
  int64_t i = 0;
  while (i < n && i + kLanes <= avail) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i d = _mm_sub_epi8(x, _mm_set1_epi8('0'));
    const __m128i digits = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
    const __m128i marks = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('_')), _mm_cmpeq_epi8(x, _mm_set1_epi8('.')));
    const auto stop = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(digits, marks)));
    const __m128i u = _mm_sub_epi8(x, _mm_set1_epi8('A'));
    const __m128i capitals = _mm_cmpeq_epi8(_mm_min_epu8(u, _mm_set1_epi8(25)), u);
    const __m128i lowered = _mm_or_si128(x, _mm_and_si128(capitals, _mm_set1_epi8(0x20)));
    const int64_t k = std::min<int64_t>(stop != 0 ? __builtin_ctz(stop) : kLanes, n - i);
    if (k == kLanes) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), lowered);
      i += kLanes;
      continue;
    }
    storeFirst(out + i, lowered, static_cast<int>(k));
    return i + k;
  }
  return detail::copyNameRunBytes(in, out, i, n);
}

inline int64_t quoteAfter(const uint8_t* s, uint8_t quote) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 1));
  const auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(quote)))));
  return m != 0 ? 1 + __builtin_ctz(m) : 0;
}

// Index of the first c in s[0..n), or n. Literals and quoted names are short, so an inline
// vector test beats a call to memchr; the last bytes, fewer than a vector, go one by one.
inline int64_t findByte(const uint8_t* s, int64_t n, uint8_t c) {
  const __m128i want = _mm_set1_epi8(static_cast<char>(c));
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    if (const auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, want))); m != 0) {
      return i + __builtin_ctz(m);
    }
  }
  while (i < n && s[i] != c) ++i;
  return i;
}
}  // namespace sse2
#endif

#if defined(__SSE2__)
namespace best = sse2;
#else
namespace best = portable;
#endif

// Length of the run of blanks at the start of s[0..n).
inline int64_t blankRun(const uint8_t* s, int64_t n) { return best::blankRun(s, n); }

// The run of letters, '_' and '$' at the start of in[0..n), whose first byte is a letter, copied
// to out with its letters lower-cased; returns its length, or -1 with nothing written when the run
// stops at a digit before n. in[0..avail) is readable (avail >= n); out may trail in, never lead
// it, and only the run's bytes of out change.
inline int64_t copyWordRun(const uint8_t* in, uint8_t* out, int64_t n, int64_t avail) {
  // Words of one letter ("a.b", aliases) are common enough to skip the vector set-up.
  if (n >= 2 && !detail::isWordRunByte(in[1])) {
    if (isDigitByte(in[1])) return -1;
    out[0] = isHighCharByte(in[0]) ? static_cast<uint8_t>(in[0] + 32) : in[0];
    return 1;
  }
  return best::copyWordRun(in, out, n, avail);
}

// The main loop's copy of a word where sixteen bytes are readable, in two steps: see
// sse2::measureWordRun and sse2::storeWordRun.
#if defined(__SSE2__)
using sse2::WordVector;
inline WordVector measureWordRun(const uint8_t* in) { return sse2::measureWordRun(in); }
inline void storeWordRun(uint8_t* out, const uint8_t* in, const WordVector& v) { sse2::storeWordRun(out, in, v); }
#else
struct WordVector {
  int64_t len;
};
inline WordVector measureWordRun(const uint8_t* in) {
  int64_t len = 0;
  while (len < 16 && (isCharByte(in[len]) || in[len] == '_')) ++len;
  return {len == 16 ? portable::kLongRun : len};
}
inline void storeWordRun(uint8_t* out, const uint8_t* in, const WordVector& v) {
  for (int64_t i = 0; i < v.len; ++i) out[i] = isHighCharByte(in[i]) ? static_cast<uint8_t>(in[i] + 32) : in[i];
}
#endif

// copyWordRun after measureWordRun found a run of sixteen bytes or more (n >= 16). Most such runs,
// table names, end within the next few bytes, which are measured and copied one by one after the
// first sixteen.
inline int64_t copyWordRunPastVector(const uint8_t* in, uint8_t* out, int64_t n, int64_t avail, const WordVector& v) {
  const int64_t most = std::min<int64_t>(n, 32);
  int64_t k = 16;
  while (k < most && detail::isWordRunByte(in[k])) ++k;
  if (k == 32) {
#if defined(__SSE2__)
    return sse2::copyVeryLongWordRun(in, out, n, avail);
#else
    static_cast<void>(avail);
    return detail::copyWordRunBytes(in, out, n);
#endif
  }
  if (k < n && isDigitByte(in[k])) return -1;
#if defined(__SSE2__)
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v.lowered);
#else
  storeWordRun(out, in, WordVector{16});
  static_cast<void>(v);
#endif
  for (int64_t i = 16; i < k; ++i) out[i] = isHighCharByte(in[i]) ? static_cast<uint8_t>(in[i] + 32) : in[i];
  return k;
}

// The bytes of s[0..n) that a VALUES list's scan steps over inside its parentheses (none of
// kValuesStop's); plain is set when one of them is no blank, and left as it was otherwise.
inline int64_t valuesRun(const uint8_t* s, int64_t n, bool& plain) { return best::valuesRun(s, n, plain); }

// Index of the first c in s[0..n), or n when there is none.
inline int64_t findByte(const uint8_t* s, int64_t n, uint8_t c) { return best::findByte(s, n, c); }

// The index (1 to 16) of the first quote in s[1..17), or 0 when there is none there; s[0..17) is
// readable.
inline int64_t quoteAfter(const uint8_t* s, uint8_t quote) { return best::quoteAfter(s, quote); }

// skipStringliteral for a literal or name that takes no backslash escapes and whose closing quote
// is among the sixteen bytes after its opening one, with n >= 19 bytes to read: its length, or 0
// where a quote follows the closing one, at once or after one blank, or two blanks do, which
// skipStringliteral decides (more of the text, or the quote doubled).
inline int64_t shortQuoted(const uint8_t* s, uint8_t quote) {
  const int64_t j = quoteAfter(s, quote);
  if (j == 0) return 0;
  const uint8_t b = s[j + 1];
  if (b == quote || (isWS(b) && (s[j + 2] == quote || isWS(s[j + 2])))) return 0;
  return j + 1;
}

// The run of bytes at the start of in[0..n) that a quoted name's copy takes as they are but for
// its ASCII capitals, which are lower-cased: none is a digit, '_' or '.'. Copied to out; returns
// its length. in[0..avail) is readable (avail >= n); out may trail in, never lead it, and only the
// run's bytes of out change.
inline int64_t copyNameRun(const uint8_t* in, uint8_t* out, int64_t n, int64_t avail) {
  return best::copyNameRun(in, out, n, avail);
}

// Copies the run of ASCII letters at the start of in[0..n) to out, lower-cased, and returns its
// length; out may overlap in when out <= in. Writes the run's bytes and no others.
inline int64_t lowerLetterRun(const uint8_t* in, uint8_t* out, int64_t n) {
  // Runs of one letter ("a.b", "pg_x") are common enough to skip the vector set-up.
  if (n >= 2 && isCharByte(in[0]) && !isCharByte(in[1])) {
    out[0] = isHighCharByte(in[0]) ? static_cast<uint8_t>(in[0] + 32) : in[0];
    return 1;
  }
  return best::lowerLetterRun(in, out, n);
}

}  // namespace zr::core::digest::runs
