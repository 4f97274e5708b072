/*
 * Compacts SQL text in place, normalises statement and portal names, and escapes control bytes for
 * log lines. Names take a fast path that copies plain ASCII and lower-cases it in one pass. They
 * fall back to rune-aware trimming and lower-casing when an end is blank or any byte is non-ASCII.
 */
#include "agents/proto/pgsql/text.h"

#include <unicode/uchar.h>

#include <cstring>

namespace zr::agents::proto::pgsql {

size_t removeComments(std::span<uint8_t> buf) {
  const size_t n = buf.size();
  // w never passes i, so a write to buf[w] never overwrites a byte not yet read.
  size_t w = 0;
  bool inComment = false;
  // Starting true drops leading blanks.
  bool lastBlank = true;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = buf[i];
    if (inComment) {
      if (c == '*' && i + 1 < n && buf[i + 1] == '/') {
        inComment = false;
        ++i;
      }
      continue;
    }
    if (c == '/' && i + 1 < n && buf[i + 1] == '*') {
      inComment = true;
      ++i;
      continue;
    }
    if (c == '-' && i + 2 < n && buf[i + 1] == '-' && buf[i + 2] == ' ') {
      while (i < n && buf[i] != '\n') ++i;
      continue;
    }
    // Every byte at or below 0x20 counts as a blank; bytes from 0x80 up are copied unchanged, so
    // UTF-8 passes through.
    if (c > 0x20) {
      buf[w++] = (c >= 'A' && c <= 'Z') ? uint8_t(c + 32) : c;
      lastBlank = false;
    } else {
      if (!lastBlank) buf[w++] = ' ';
      lastBlank = true;
    }
  }
  // Drops the one trailing blank that a final blank run leaves.
  if (lastBlank && w > 0) --w;
  return w;
}

namespace {

// Blank, tab, newline, vertical tab, form feed and carriage return.
bool asciiSpace(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Go's unicode.IsSpace.
bool isSpaceRune(UChar32 r) {
  if (r < 0x80) return asciiSpace(uint8_t(r));
  if (r == 0x85 || r == 0xA0) return true;
  // Past the ASCII range and those two code points, ICU's White_Space property decides.
  return u_isUWhiteSpace(r);
}

}  // namespace

namespace {

// Names other than plain ASCII without surrounding blanks.
std::string normalizeOtherName(std::string_view name);

}  // namespace

std::string normalizeName(std::string_view name) {
  // One result for every path, built in place.
  std::string out;
  normalizeNameInto(name, out);
  return out;
}

void normalizeNonEmptyNameInto(std::string_view name, std::string& out) {
  out.clear();
  // The usual name: ASCII without surrounding blanks, lower-cased in the pass that checks it.
  // (No resize_and_overwrite: g++ 12's gives a wrong length past the short-string size.)
  unsigned char high = 0x80;
  // front() and back() need a non-empty name.
  if (!asciiSpace(uint8_t(name.front())) && !asciiSpace(uint8_t(name.back()))) {
    high = 0;
    out.assign(name);
    for (char& ch : out) {
      const auto c = uint8_t(ch);
      // OR-ing every byte leaves high at 0x80 or above when any byte is non-ASCII, as in
      // "X\xc3\x89Y"; the copy is then replaced by the rune-aware result.
      high |= c;
      if (c >= 'A' && c <= 'Z') ch = char(c + 32);
    }
  }
  if (high >= 0x80) out = normalizeOtherName(name);
}

namespace {

std::string normalizeOtherName(std::string_view name) {
  bool ascii = true;
  for (unsigned char c : name) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    size_t b = 0, e = name.size();
    while (b < e && asciiSpace(uint8_t(name[b]))) ++b;
    while (e > b && asciiSpace(uint8_t(name[e - 1]))) --e;
    // ASCII-only names are trimmed and lowered byte by byte: "  MyStmt \t" gives "mystmt".
    std::string out(name.substr(b, e - b));
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return out;
  }
  // Trim by runes (invalid bytes count as U+FFFD, which is not a blank), then lower-case.
  const auto* s = reinterpret_cast<const uint8_t*>(name.data());
  size_t b = 0;
  while (b < name.size()) {
    char32_t r;
    const size_t w = decodeRune(s + b, name.size() - b, r);
    if (!isSpaceRune(UChar32(r))) break;
    b += w;
  }
  size_t e = b;
  // e marks the end of the last non-blank rune, so trailing blanks drop while inner ones stay;
  // decodeRune's width of at least 1 keeps both loops moving.
  for (size_t i = b; i < name.size();) {
    char32_t r;
    const size_t w = decodeRune(s + i, name.size() - i, r);
    i += w;
    if (!isSpaceRune(UChar32(r))) e = i;
  }
  // Example: NBSP, "Été", EM SPACE yields "été".
  return core::digest::ToLower(name.substr(b, e - b));
}

}  // namespace

std::string escapeControl(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // Control bytes and DEL become \x plus two lower-case hex digits: a newline gives \x0a.
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c == '\\') {
      // Doubling the backslash keeps a literal "\x0a" in the text distinguishable from an escaped
      // byte.
      out += "\\\\";
    } else {
      out += char(c);
    }
  }
  return out;
}

}  // namespace zr::agents::proto::pgsql
