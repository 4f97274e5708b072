#include "agents/proto/pgsql/sensitive/sensitive.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace zr::agents::proto::pgsql::sensitive {

namespace {

bool identChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' || (unsigned char)c >= 0x80;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

bool blank(char c) { return (unsigned char)c <= 0x20; }

// Lower-cased text with blank runs folded to one blank; block and line comments dropped when
// dropComments is set (nested block comments as the server reads them; quotes not recognised).
std::string fold(std::string_view t, bool dropComments) {
  std::string out;
  out.reserve(t.size());
  int depth = 0;
  const size_t n = t.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = t[i];
    if (dropComments) {
      if (c == '/' && i + 1 < n && t[i + 1] == '*') {
        ++depth;
        ++i;
        continue;
      }
      if (depth > 0) {
        if (c == '*' && i + 1 < n && t[i + 1] == '/') {
          --depth;
          ++i;
          if (depth == 0 && !out.empty() && out.back() != ' ') out += ' ';
        }
        continue;
      }
      if (c == '-' && i + 1 < n && t[i + 1] == '-') {
        while (i < n && t[i] != '\n') ++i;
        if (!out.empty() && out.back() != ' ') out += ' ';
        continue;
      }
    }
    if (blank(c)) {
      if (!out.empty() && out.back() != ' ') out += ' ';
      continue;
    }
    out += lower(c);
  }
  return out;
}

bool containsWord(const std::string& s, std::string_view w) {
  for (size_t p = s.find(w); p != std::string::npos; p = s.find(w, p + 1)) {
    const bool before = p == 0 || !identChar(s[p - 1]);
    const bool after = p + w.size() == s.size() || !identChar(s[p + w.size()]);
    if (before && after) return true;
  }
  return false;
}

bool roleStatement(const std::string& s) {
  static constexpr std::string_view kStarts[] = {"create role", "create user", "create group", "alter role",
                                                 "alter user"};
  for (auto w : kStarts)
    if (containsWord(s, w)) return true;
  return false;
}

// Case-insensitive search without copying: most statements are ruled out here.
bool mentionsPassword(std::string_view t) {
  static constexpr std::string_view kWord = "password";
  if (t.size() < kWord.size()) return false;
  const size_t last = t.size() - kWord.size();
  auto at = [&](size_t i) {
    if ((t[i] | 0x20) != 'p') return false;
    size_t j = 1;
    while (j < kWord.size() && lower(t[i + j]) == kWord[j]) ++j;
    return j == kWord.size();
  };
  // Eight bytes at a time: a word of them is looked at closely only when one of its bytes is a
  // 'p' or 'P' (folded with 0x20, the byte becomes 0x70 and its xor with 0x70 zero).
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  size_t i = 0;
  for (; i + 8 <= last + 1; i += 8) {
    uint64_t w;
    std::memcpy(&w, t.data() + i, 8);
    const uint64_t x = (w | 0x20 * kOnes) ^ (0x70 * kOnes);
    if (((x - kOnes) & ~x & kHighs) == 0) continue;
    for (size_t k = i; k < i + 8; ++k)
      if (at(k)) return true;
  }
  for (; i <= last; ++i)
    if (at(i)) return true;
  return false;
}

}  // namespace

bool QueryTextMayContainSensitiveData(std::string_view text) {
  if (!mentionsPassword(text)) return false;
  const std::string plain = fold(text, false);
  return roleStatement(plain) || roleStatement(fold(text, true));
}

}  // namespace zr::agents::proto::pgsql::sensitive
