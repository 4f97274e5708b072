#include "platform/strings/strings.h"

namespace zr::platform::strings {

namespace {

// The length of the UTF-8 white space character that s starts with, or 0.
size_t LeadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  switch (b(0)) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r': return 1;
    case 0xC2: return s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
    case 0xE1: return s.size() >= 3 && b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;
    case 0xE2:
      if (s.size() < 3) return 0;
      if (b(1) == 0x80) return (b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF ? 3 : 0;
      return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;
    case 0xE3: return s.size() >= 3 && b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
    default: return 0;
  }
}

// The length of the white space character that s ends with, or 0. The last character starts at
// the last byte that is not a continuation byte, as Go's utf8.DecodeLastRuneInString finds it;
// every white space character is at most 3 bytes long.
size_t TrailingSpace(std::string_view s) {
  for (size_t len = 1; len <= 3 && len <= s.size(); len++) {
    const auto c = static_cast<unsigned char>(s[s.size() - len]);
    if ((c & 0xC0) == 0x80) continue;
    return LeadingSpace(s.substr(s.size() - len)) == len ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  for (size_t n; (n = LeadingSpace(s)) > 0;) s.remove_prefix(n);
  for (size_t n; (n = TrailingSpace(s)) > 0;) s.remove_suffix(n);
  return s;
}

}  // namespace zr::platform::strings
