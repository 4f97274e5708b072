#include "core/digest/scan.h"

#include <array>
#include <cstring>

#include "core/digest/classes.h"
#include "core/digest/runs.h"

namespace zr::core::digest {

namespace {
// The bytes of a verb after its first: small letters and '_'.
constexpr std::array<bool, 256> kVerbTail =
    classes_detail::Make([](unsigned b) { return classes_detail::Lower(b) || b == '_'; });
// Length of the leading run of s for which pred holds; 0 when n is 0 or s[0] fails it.
template <class Pred>
int64_t skipWhile(const uint8_t* s, int64_t n, Pred pred) {
  int64_t i = 0;
  while (i < n && pred(s[i])) ++i;
  return i;
}
}  // namespace

int64_t skipWhitespaceRun(const uint8_t* s, int64_t n) { return runs::blankRun(s, n); }
int64_t skipNonwhitespace(const uint8_t* s, int64_t n) {
  return skipWhile(s, n, [](uint8_t b) { return !isWS(b); });
}
int64_t skipAlphanumeric(const uint8_t* s, int64_t n) { return skipWhile(s, n, isAlphanumeric); }
int64_t skipDigitLiteral(const uint8_t* s, int64_t n) { return skipWhile(s, n, isDigitByte); }
int64_t skipHexLiteral(const uint8_t* s, int64_t n) { return skipWhile(s, n, isHexByte); }

int64_t skipWord(const uint8_t* s, int64_t n) {
  int64_t i = 0;
  while (i < n && (isWordByte(s[i]) || (i > 0 && s[i] == '$'))) ++i;
  return i;
}

int64_t skipHexLiteralSuffix(const uint8_t* w, int64_t n) {
  // Walks back from the end: for "x_ab?1" it stops at '_' and returns 4.
  int64_t i = n;
  while (i > 0 && (isHexByte(w[i - 1]) || w[i - 1] == '?')) --i;
  return n - i;
}

int64_t takeBackHex(const uint8_t* w, int64_t n, int64_t m) {
  const int64_t t = skipHexLiteralSuffix(w, n);
  // A tail of two or more bytes, or any tail when the run was longer than one byte, is dropped
  // whole; with t = 0 this returns n unchanged.
  if (t >= 2 || m > 1) return n - t;
  // A lone trailing '?' is dropped, while a lone hex digit with m of 1 stays.
  if (t == 1 && w[n - 1] == '?') return n - 1;
  return n;
}

bool hexLookahead(const uint8_t* s, int64_t n) {
  int64_t i = 0;
  while (i < n && isAtoFByte(s[i])) ++i;
  // The digit must fall inside n: "abc" gives false, and "1a" gives false because i stays 0.
  return i > 0 && i < n && isDigitByte(s[i]);
}

WordPlus skipWordPlus(uint8_t* s, int64_t n) {
  // firstDigit is the first digit anywhere in the word. hexStart marks where the current run of
  // digits, '_' and letters up to 'f' began, and any later letter above 'f' clears it.
  int64_t firstDigit = -1, hexStart = -1;
  for (int64_t i = 0; i < n; ++i) {
    uint8_t c = s[i];
    if (isDigitByte(c)) {
      if (firstDigit == -1) firstDigit = i;
      if (hexStart == -1) hexStart = i;
    } else if (c == ':' || c == '=') {
      s[i] = '_';
    } else if (c == '_') {
    } else if (isCharByte(c)) {
      // c is lowered as well, so the 'f' test below sees the small letter.
      if (isHighCharByte(c)) s[i] = c = static_cast<uint8_t>(c + 32);
      if (c > 'f') {
        hexStart = -1;
      } else if (hexStart == -1) {
        hexStart = i;
      }
    } else {
      // A byte of no listed class ends the word and stays unchanged; "cafe-x" gives {4, -1, 0}.
      return {i, firstDigit, hexStart};
    }
  }
  return {n, firstDigit, hexStart};
}

int64_t numberLength(const uint8_t* s, int64_t n, const uint8_t* w, int64_t wn) {
  int64_t i = (n > 0 && isSignByte(s[0])) ? 1 : 0;
  // Only a small 'x' or 'b' takes this path, so "0X1F" falls to the decimal scan and returns 0 at
  // the 'X'. After 0b the bytes are read as hex, so "0b12" measures 4 and "0x" alone measures 2.
  if (i + 1 < n && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'b')) {
    int64_t j = i + 2;
    while (j < n && isHexByte(s[j])) ++j;
    if (j < n && isWordByte(s[j])) return 0;
    return j;
  }
  int64_t j = i;
  while (j < n && isDigitByte(s[j])) ++j;
  bool seen = j > i;
  if (j < n && s[j] == '.') {
    // A leading '.' right after a word byte or '?' in the output is taken as a member access, not
    // a fraction: ".5" after "a" gives 0, and after "a " it gives 2.
    if (j == 0 && wn > 0 && (w[wn - 1] == '?' || isWordByte(w[wn - 1]))) return 0;
    ++j;
  }
  const int64_t k = j;
  while (j < n && isDigitByte(s[j])) ++j;
  seen = seen || j > k;
  // With neither integer nor fraction digits, as in "-", "+" or ".", there is no number.
  if (!seen) return 0;
  if (j == n) return n;
  // The exponent's digits may be absent, so "1e" measures 2.
  if (s[j] == 'e' || s[j] == 'E') {
    ++j;
    if (j < n && isSignByte(s[j])) ++j;
    while (j < n && isDigitByte(s[j])) ++j;
    if (j < n && isWordByte(s[j])) return 0;
    return j;
  }
  // A number running straight into a word byte is not a number ("12ab" gives 0); any other byte
  // ends it, so "1.2.3" measures 3.
  if (isWordByte(s[j])) return 0;
  return j;
}

int64_t skipStringliteral(const uint8_t* s, int64_t n, uint8_t quote, uint8_t alt, bool doubling, bool backslash) {
  // s[0] is the opening quote. A quote at last is never searched for; the fall-through return of n
  // covers it, as with "'" and "''".
  const int64_t last = n - 1;
  int64_t i = 1;
  while (i < last) {
    const int64_t p = i + runs::findByte(s + i, n - i, quote);
    // No further quote: the literal runs to the end of the scan.
    if (p == n) return n;
    // Only an apostrophe can be doubled, and only when a byte follows p.
    if (doubling && quote == '\'' && p < last && s[p + 1] == quote) {
      i = p + 2;
      continue;
    }
    if (backslash) {
      int64_t b = p;
      while (b > 0 && s[b - 1] == '\\') --b;
      // An odd count of backslashes just before p escapes the quote; with an even count the
      // backslashes only escape one another.
      if (((p - b) & 1) != 0) {
        i = p + 1;
        continue;
      }
    }
    const int64_t e = p + 1;
    const int64_t k = skipWhitespace(s + e, n - e);
    // Only blanks follow the quote, so it closes the literal and the blanks stay out of the
    // length.
    if (p + k >= last) return e;
    const uint8_t c = s[p + k + 1];
    // A literal after blanks is joined to this one, so "'a' 'b' x" measures 7.
    if (c == quote) {
      i = p + k + 2;
      continue;
    }
    // Swapping quote and alt lets literals of both quote kinds alternate: "'a' \"b\"" measures 7
    // with '"' as alt and 3 without.
    if (alt != 0 && c == alt) {
      i = p + k + 2;
      const uint8_t t = quote;
      quote = alt;
      alt = t;
      continue;
    }
    return e;
  }
  return n;
}

size_t findText(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return 0;
  const void* hit = ::memmem(hay.data(), hay.size(), needle.data(), needle.size());
  return hit == nullptr ? std::string_view::npos : static_cast<size_t>(static_cast<const char*>(hit) - hay.data());
}

std::string_view verbOf(std::string_view digest) {
  const auto* d = reinterpret_cast<const uint8_t*>(digest.data());
  const size_t n = digest.size();
  size_t i = 0;
  while (i < n) {
    if (i + 3 <= n && d[i] == '/' && d[i + 1] == '*' && d[i + 2] == '!') {
      const size_t close = digest.find("*/", i + 2);
      if (close == std::string_view::npos) return {};
      i = close + 2;
      continue;
    }
    if (isWS(d[i])) {
      while (i < n && isWS(d[i])) ++i;
      continue;
    }
    if (d[i] == '(') {
      ++i;
      continue;
    }
    size_t j = i;
    // Only a small letter starts a verb; any other byte leaves j at i and the result empty, as for
    // "_x" or "? + ?".
    if (isLowCharByte(d[i])) {
      ++j;
      while (j < n && kVerbTail[d[j]]) ++j;
    }
    // A verb running into a byte of 0x7F or above yields no verb at all.
    if (j < n && d[j] >= 0x7F) return {};
    return digest.substr(i, j - i);
  }
  return {};
}

}  // namespace zr::core::digest
