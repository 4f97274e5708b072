#include "core/digest/tags.h"

#include <cstring>
#include <mutex>

#include "core/digest/classes.h"
#include "core/digest/scan.h"
#include "core/digest/settings.h"

namespace zr::core::digest {

namespace {
// Position of the "*/" that closes the comment opened at s[0], or -1.
int64_t findCommentEnd(const uint8_t* s, int64_t n, bool nested) {
  if (!nested) {
    for (int64_t i = 2; i + 1 < n; ++i) {
      const void* hit = std::memchr(s + i, '*', static_cast<size_t>(n - 1 - i));
      if (hit == nullptr) return -1;
      i = static_cast<const uint8_t*>(hit) - s;
      if (s[i + 1] == '/') return i;
    }
    return -1;
  }
  int64_t depth = 1;
  for (int64_t i = 2; i + 1 < n;) {
    if (s[i] == '/' && s[i + 1] == '*') {
      ++depth;
      i += 2;
    } else if (s[i] == '*' && s[i + 1] == '/') {
      if (--depth == 0) return i;
      i += 2;
    } else {
      ++i;
    }
  }
  return -1;
}

// Every piece ends with a blank, so the texts of separate comments stay apart.
void collect(std::string& comments, const uint8_t* text, int64_t len) {
  if (comments.empty()) comments = "/* ";
  comments.append(reinterpret_cast<const char*>(text), static_cast<size_t>(len));
  if (comments.back() != ' ') comments += ' ';
}

int64_t find(const uint8_t* s, int64_t from, int64_t to, uint8_t b) {
  if (from >= to) return -1;
  const void* hit = std::memchr(s + from, b, static_cast<size_t>(to - from));
  return hit == nullptr ? -1 : static_cast<const uint8_t*>(hit) - s;
}
}  // namespace

CommentScan skipDashStarComment(const TagLists& lists, uint8_t* s, int64_t n, std::vector<Tag>& tags, uint8_t nameValue,
                                uint8_t pair, SqlDigestFlags flags, std::string& comments, bool nested) {
  const bool keep = flags.Has(SqlDigestFlags::keep_comments);
  const int64_t close = findCommentEnd(s, n, nested);
  // An unclosed comment consumes all n bytes and yields no tags.
  if (close < 0) {
    if (keep && n > 2) collect(comments, s + 2, n - 2);
    return {n, false};
  }
  const int64_t textLen = close - 2;
  if (keep && textLen > 0) collect(comments, s + 2, textLen);
  // "a=1" is the shortest tag, at three bytes.
  if (textLen >= 3) {
    const int64_t limit = isWS(s[close - 1]) ? close - 1 : close;
    const bool aggressiveNames = flags.Has(SqlDigestFlags::digest_tag_names);
    const bool aggressiveValues = flags.Has(SqlDigestFlags::digest_tag_values);
    int64_t i = 2;
    while (i < limit) {
      const int64_t d = find(s, i, limit, nameValue);
      // A delimiter with no name before it, as in "=x", ends the scan of this comment.
      if (d < 0 || d == i) break;
      int64_t ns = d;
      while (ns > i && isWordByte(s[ns - 1])) --ns;
      if (ns == d) {
        i = d + 1;
        continue;
      }
      const bool bracket = ns - 1 >= i && s[ns - 1] == '[';
      const int64_t v = d + 1;
      // For "a==1" the scan resumes at "1" and takes nothing from it.
      if (s[v] == nameValue) {
        i = d + 2;
        continue;
      }
      int64_t e = find(s, v, limit, pair);
      if (e < 0) e = limit;
      const int64_t ve = (bracket && e > v && s[e - 1] == ']') ? e - 1 : e;
      if (ve <= v) {
        i = e + 1;
        continue;
      }
      const int64_t nameLen = digestValue(s + ns, d - ns, aggressiveNames);
      if (nameLen == 0) {
        i = e + 1;
        continue;
      }
      const std::string_view name(reinterpret_cast<const char*>(s + ns), static_cast<size_t>(nameLen));
      // Admits sees the normalised name.
      if (lists.Admits(name)) {
        const int64_t valueLen = digestValue(s + v, ve - v, aggressiveValues);
        if (valueLen > 0) {
          tags.push_back(
              Tag{std::string(name), std::string(reinterpret_cast<const char*>(s + v), static_cast<size_t>(valueLen))});
        }
      }
      i = e + 1;
    }
  }
  const int64_t after = close + 2;
  const int64_t w = skipWhitespace(s + after, n - after);
  return {after + w, w > 0};
}

// Plain mode keeps small letters, digits and '_', lowers ASCII capitals, and turns any other byte
// into one '_', never leading and never after a '_'. So "-x-" gives "x_" and "Web-01" gives
// "web_01".
int64_t digestValue(uint8_t* v, int64_t n, bool aggressive) {
  if (!aggressive) {
    int64_t j = 0;
    for (int64_t i = 0; i < n; ++i) {
      const uint8_t c = v[i];
      if (isLowCharByte(c) || isDigitByte(c) || c == '_') {
        v[j++] = c;
      } else if (isHighCharByte(c)) {
        v[j++] = static_cast<uint8_t>(c + 32);
      } else if (j > 0 && v[j - 1] != '_') {
        v[j++] = '_';
      }
    }
    return j;
  }
  const WordPlus wp = skipWordPlus(v, n);
  if (wp.length == 0 || wp.firstDigit == 0 || (wp.hexStart == 0 && n >= 4)) return 0;
  int64_t c;
  if (wp.firstDigit > 0) {
    c = (wp.hexStart > 0 && wp.hexStart < wp.firstDigit) ? wp.hexStart : wp.firstDigit;
  } else {
    c = (wp.hexStart > 0 && wp.length - wp.hexStart >= 4) ? wp.hexStart : wp.length;
  }
  // If the cut falls inside the input and the kept part does not end in '_', a '_' is written at
  // the cut, as in "Order1234" giving "order_".
  if (c < n && v[c - 1] != '_') {
    v[c] = '_';
    return c + 1;
  }
  return c;
}

}  // namespace zr::core::digest
