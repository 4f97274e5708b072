#include "agents/proto/pgsql/text.h"

#include <unicode/uchar.h>

#include <cstring>

namespace zr::agents::proto::pgsql {

size_t removeComments(std::span<uint8_t> buf) {
  const size_t n = buf.size();
  size_t w = 0;
  bool inComment = false;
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
    if (c > 0x20) {
      buf[w++] = (c >= 'A' && c <= 'Z') ? uint8_t(c + 32) : c;
      lastBlank = false;
    } else {
      if (!lastBlank) buf[w++] = ' ';
      lastBlank = true;
    }
  }
  if (lastBlank && w > 0) --w;
  return w;
}

namespace {

bool asciiSpace(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Go's unicode.IsSpace.
bool isSpaceRune(UChar32 r) {
  if (r < 0x80) return asciiSpace(uint8_t(r));
  if (r == 0x85 || r == 0xA0) return true;
  return u_isUWhiteSpace(r);
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | (r >> 6));
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    if (r >= 0xD800 && r < 0xE000) r = kRuneError;
    out += char(0xE0 | (r >> 12));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else if (r <= 0x10FFFF) {
    out += char(0xF0 | (r >> 18));
    out += char(0x80 | ((r >> 12) & 0x3F));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    appendRune(out, kRuneError);
  }
}

}  // namespace

std::string normalizeName(std::string_view name) {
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
    std::string out(name.substr(b, e - b));
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return out;
  }
  // Decode once; invalid sequences become U+FFFD.
  std::u32string runes;
  const auto* s = reinterpret_cast<const uint8_t*>(name.data());
  for (size_t i = 0; i < name.size();) {
    char32_t r;
    i += decodeRune(s + i, name.size() - i, r);
    runes.push_back(r);
  }
  size_t b = 0, e = runes.size();
  while (b < e && isSpaceRune(UChar32(runes[b]))) ++b;
  while (e > b && isSpaceRune(UChar32(runes[e - 1]))) --e;
  std::string out;
  out.reserve(name.size());
  for (size_t i = b; i < e; ++i) appendRune(out, char32_t(u_tolower(UChar32(runes[i]))));
  return out;
}

std::string escapeControl(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += char(c);
    }
  }
  return out;
}

bool cutCString(std::span<const uint8_t> data, std::string_view& out) {
  const void* z = data.empty() ? nullptr : std::memchr(data.data(), 0, data.size());
  if (z == nullptr) return false;
  out = std::string_view(reinterpret_cast<const char*>(data.data()),
                         size_t(static_cast<const uint8_t*>(z) - data.data()));
  return true;
}

size_t decodeRune(const uint8_t* s, size_t n, char32_t& r) {
  const uint8_t c0 = s[0];
  r = kRuneError;
  if (c0 < 0x80) {
    r = c0;
    return 1;
  }
  auto cont = [&](size_t i) { return i < n && (s[i] & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return 1;
    r = char32_t(c0 & 0x1F) << 6 | (s[1] & 0x3F);
    return 2;
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 1;
    if (c0 == 0xE0 && s[1] < 0xA0) return 1;   // overlong
    if (c0 == 0xED && s[1] >= 0xA0) return 1;  // surrogate
    r = char32_t(c0 & 0x0F) << 12 | char32_t(s[1] & 0x3F) << 6 | (s[2] & 0x3F);
    return 3;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 1;
    if (c0 == 0xF0 && s[1] < 0x90) return 1;   // overlong
    if (c0 == 0xF4 && s[1] >= 0x90) return 1;  // above U+10FFFF
    r = char32_t(c0 & 0x07) << 18 | char32_t(s[1] & 0x3F) << 12 | char32_t(s[2] & 0x3F) << 6 | (s[3] & 0x3F);
    return 4;
  }
  return 1;
}

}  // namespace zr::agents::proto::pgsql
