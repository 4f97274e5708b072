// Quoted identifiers: copied in normalised form, with the identifier prefixes applied and the
// digits in them digested.
#include <algorithm>
#include <cstring>
#include <string>

#include "core/digest/classes.h"
#include "core/digest/pass.h"
#include "core/digest/runs.h"
#include "core/digest/scan.h"
#include "core/digest/settings.h"
#include "core/digest/unicode.h"

namespace zr::core::digest {

bool prefixMatches(const uint8_t* s, const std::string& p) {
  for (size_t i = 0; i < p.size(); ++i) {
    const auto a = s[i];
    const auto b = static_cast<uint8_t>(p[i]);
    // From the first rune that is not ASCII on either side the folding rules decide; up to it
    // both texts are ASCII, so their runes start at the same bytes.
    if (a >= 0x80 || b >= 0x80) return EqualFold(std::string_view(reinterpret_cast<const char*>(s), p.size()), p);
    const auto la = isHighCharByte(a) ? static_cast<uint8_t>(a + 32) : a;
    const auto lb = isHighCharByte(b) ? static_cast<uint8_t>(b + 32) : b;
    // Two different ASCII runes never fold together.
    if (la != lb) return false;
  }
  return true;
}

int64_t lowerSpan(const uint8_t* src, int64_t n, uint8_t* dst) {
  bool ascii = true;
  for (int64_t i = 0; i < n && ascii; ++i) ascii = src[i] < 0x80;
  if (ascii) {
    // One byte out for one byte in, so dst <= src is safe going forward.
    for (int64_t i = 0; i < n; ++i) {
      const uint8_t c = src[i];
      dst[i] = isHighCharByte(c) ? static_cast<uint8_t>(c + 32) : c;
    }
    return n;
  }
  // A lower-cased rune can be longer than the rune itself: lower into a scratch buffer and copy
  // what fits in the span, so no byte beyond it (possibly unread input) is written.
  thread_local std::string scratch;
  scratch.resize(static_cast<size_t>(n));
  const size_t got =
      LowerInto(src, static_cast<size_t>(n), reinterpret_cast<uint8_t*>(scratch.data()), static_cast<size_t>(n));
  std::memmove(dst, scratch.data(), got);
  return static_cast<int64_t>(got);
}

NameCopy copyObjectName(const Settings& s, uint8_t* in, uint8_t* out, int64_t r, int64_t w, int64_t limit,
                        int64_t bufLen, const NameTables* tables, bool inVersionComment, bool spareHex,
                        bool backslash) {
  const uint8_t q = in[r];
  const uint8_t close = q == '[' ? ']' : q;
  // A short name is measured without the call.
  const int64_t quick = !backslash && bufLen - r >= 19 ? runs::shortQuoted(in + r, close) : 0;
  const int64_t n = quick > 0 ? quick : skipStringliteral(in + r, bufLen - r, close, 0, false, backslash);
  const int64_t stop = r + n;
  uint8_t* const o0 = out + w;
  o0[0] = q;
  if (s.preserveAllLiterals) return {stop, w + 1 + lowerSpan(in + r + 1, n - 1, o0 + 1)};
  int64_t l = 1;
  int64_t rr = r + 1;
  if (s.preserveLiteralRegexp && n > 2) {
    re2::StringPiece text(reinterpret_cast<const char*>(in + r + 1), static_cast<size_t>(n - 2));
    re2::StringPiece m;
    if (s.preserveLiteralRegexp->Match(text, 0, text.size(), RE2::ANCHOR_START, &m, 1) && !m.empty()) {
      const auto ml = static_cast<int64_t>(m.size());
      if (ml == n - 2) return {stop, w + 1 + lowerSpan(in + r + 1, n - 1, o0 + 1)};
      l = 1 + lowerSpan(in + r + 1, ml, o0 + 1);
      rr = r + ml + 1;
    }
  }
  int64_t o = l;
  uint8_t prev = '.';
  while (rr < stop) {
    // Most names start with none of the prefixes' first two bytes, which one test tells.
    if (prev == '.' && s.collapsiblePrefixStarts().May(in[rr], rr + 1 < stop ? in[rr + 1] : 0)) {
      bool matched = false;
      for (const std::string& p : s.collapsibleIdPrefixes()) {
        const auto lp = static_cast<int64_t>(p.size());
        if (rr + lp < stop && prefixMatches(in + rr, p)) {
          const int64_t k = skipWord(in + rr + lp, stop - rr - lp);
          std::memcpy(o0 + o, p.data(), p.size());
          o += lp;
          if (k > 0) o0[o++] = '?';
          rr += lp + k;
          prev = 0;
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    const uint8_t c = in[rr];
    if (isHighCharByte(c)) {
      o0[o++] = static_cast<uint8_t>(c + 32);
      ++rr;
    } else if (isDigitByte(c) || (!spareHex && in[rr - 1] == '_' && hexLookahead(in + rr, stop - rr))) {
      if (spareHex) {
        rr += skipDigitLiteral(in + rr, stop - rr);
      } else {
        const int64_t m = skipHexLiteral(in + rr, stop - rr);
        o = takeBackHex(o0, o, m);
        rr += m;
      }
      o0[o++] = '?';
      prev = c;
      continue;
    } else {
      o0[o++] = c;
      ++rr;
    }
    prev = c;
    // The bytes after one that is no "_" or "." take the steps above one by one only from the
    // next digit, "_" or ".": up to it they are copied as a run.
    if (c != '_' && c != '.') {
      const int64_t k = runs::copyNameRun(in + rr, o0 + o, stop - rr, bufLen - rr);
      rr += k;
      o += k;
    }
  }
  if (o > limit - w) o = l;
  if (tables != nullptr && tables->names != nullptr && tables->expectTable != nullptr && o > l && tables->gate &&
      *tables->expectTable && !inVersionComment && tables->tablesEnd < 0) {
    tables->names->emplace_back(reinterpret_cast<const char*>(o0), static_cast<size_t>(o));
    *tables->expectTable = false;
  }
  return {stop, w + o};
}

}  // namespace zr::core::digest
