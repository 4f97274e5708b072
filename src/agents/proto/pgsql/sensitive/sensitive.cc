#include "agents/proto/pgsql/sensitive/sensitive.h"

#include <string>

namespace zr::agents::proto::pgsql::sensitive {

namespace {

bool identChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' || (unsigned char)c >= 0x80; }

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
  static constexpr std::string_view kStarts[] = {"create role", "create user", "create group", "alter role", "alter user"};
  for (auto w : kStarts)
    if (containsWord(s, w)) return true;
  return false;
}

// Case-insensitive search without copying: most statements are ruled out here.
bool mentionsPassword(std::string_view t) {
  static constexpr std::string_view kWord = "password";
  if (t.size() < kWord.size()) return false;
  // One pass over the bytes: find_first_of with a set of two runs a search per byte.
  const size_t last = t.size() - kWord.size();
  for (size_t i = 0; i <= last; ++i) {
    if ((t[i] | 0x20) != 'p') continue;
    size_t j = 1;
    while (j < kWord.size() && lower(t[i + j]) == kWord[j]) ++j;
    if (j == kWord.size()) return true;
  }
  return false;
}

}  // namespace

bool QueryTextMayContainSensitiveData(std::string_view text) {
  if (!mentionsPassword(text)) return false;
  const std::string plain = fold(text, false);
  return roleStatement(plain) || roleStatement(fold(text, true));
}

}  // namespace zr::agents::proto::pgsql::sensitive
