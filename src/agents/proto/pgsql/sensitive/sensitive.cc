#include "agents/proto/pgsql/sensitive/sensitive.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/gofmt/strconv.h"

namespace zr::agents::proto::pgsql::sensitive {

namespace {

// String constants are read again as statements (a DO body, an EXECUTE text) this deep.
constexpr int kMaxDepth = 3;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }
bool blank(char c) { return (unsigned char)c <= 0x20; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool identStart(char c) { return (lower(c) >= 'a' && lower(c) <= 'z') || c == '_' || (unsigned char)c >= 0x80; }
bool identChar(char c) { return identStart(c) || digit(c) || c == '$'; }
int hexValue(char c) {
  if (digit(c)) return c - '0';
  c = lower(c);
  return (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
}

bool equalFold(std::string_view s, std::string_view lowerWord) {
  if (s.size() != lowerWord.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (lower(s[i]) != lowerWord[i]) return false;
  return true;
}

// Case-insensitive search without copying; the 'p' of "password" (or the first byte of w) is
// looked for eight bytes at a time: most statements are ruled out by it.
size_t findFold(std::string_view t, std::string_view w, size_t from = 0) {
  if (t.size() < w.size() || from > t.size() - w.size()) return std::string_view::npos;
  const size_t last = t.size() - w.size();
  const char first = w[0];
  auto at = [&](size_t i) {
    size_t j = 0;
    while (j < w.size() && lower(t[i + j]) == w[j]) ++j;
    return j == w.size();
  };
  size_t i = from;
  if (first >= 'a' && first <= 'z') {
    // Folded with 0x20, a byte equal to the letter in either case xors with it to zero.
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    const uint64_t pattern = uint64_t(uint8_t(first)) * kOnes;
    for (; i + 8 <= last + 1; i += 8) {
      uint64_t v;
      std::memcpy(&v, t.data() + i, 8);
      const uint64_t x = (v | 0x20 * kOnes) ^ pattern;
      if (((x - kOnes) & ~x & kHighs) == 0) continue;
      for (size_t k = i; k < i + 8; ++k)
        if (at(k)) return k;
    }
  }
  for (; i <= last; ++i)
    if (at(i)) return i;
  return std::string_view::npos;
}

bool mentionsPassword(std::string_view t) { return findFold(t, "password") != std::string_view::npos; }

// A URL with user information may carry a password without the word: "postgresql://u:pw@host".
bool mayHoldURLPassword(std::string_view t) {
  return std::memchr(t.data(), '@', t.size()) != nullptr && t.find("://") != std::string_view::npos;
}

// A connection string's password: "password=x" (blanks allowed around "=", any key ending in
// "password") or the user information of a URL: "scheme://user:x@host".
bool connectionPassword(std::string_view s) {
  for (size_t p = findFold(s, "password"); p != std::string_view::npos; p = findFold(s, "password", p + 1)) {
    size_t k = p + 8;
    while (k < s.size() && blank(s[k])) ++k;
    if (k < s.size() && s[k] == '=') return true;
  }
  for (size_t p = s.find("://"); p != std::string_view::npos; p = s.find("://", p + 1)) {
    // The user information runs to the last "@" before a blank: a password may hold "/", "?", "#".
    const size_t from = p + 3;
    size_t end = from;
    while (end < s.size() && !blank(s[end])) ++end;
    const std::string_view run = s.substr(from, end - from);
    const size_t at = run.rfind('@');
    if (at != std::string_view::npos && run.substr(0, at).find(':') != std::string_view::npos) return true;
  }
  return false;
}

// Up to max hex digits at s[i..]; the count read goes to n.
uint32_t readHex(std::string_view s, size_t i, size_t max, size_t& n) {
  uint32_t v = 0;
  n = 0;
  while (n < max && i + n < s.size() && hexValue(s[i + n]) >= 0) v = v * 16 + uint32_t(hexValue(s[i + n++]));
  return v;
}

// The tokens of a text as the server's lexer makes them, handed one by one to a Check; stops as
// soon as the check has found what it looks for.
class Check {
 public:
  Check(bool mentions, int depth) : mentions_(mentions), depth_(depth) {}

  // Lexes text with backslashes in plain string constants read as escapes or as bytes.
  bool Run(std::string_view text, bool backslashEscapes);

 private:
  void word(std::string_view w);
  void name(std::string_view content);
  void string(std::string_view decoded, std::string_view raw);
  void other() { afterCreateOrAlter_ = afterPasswordName_ = false; }

  size_t skipBlanksAndComments(size_t i) const;
  size_t blockComment(size_t i) const;
  size_t plainString(size_t q, bool escapes);
  size_t unicodeString(size_t q);
  size_t quoted(size_t q, char quote, std::string& out) const;
  size_t quotedName(size_t q);
  size_t dollarString(size_t i);

  const bool mentions_;
  const int depth_;
  std::string_view t_;
  bool backslash_ = false;
  bool found_ = false;
  bool afterCreateOrAlter_ = false;
  bool afterPasswordName_ = false;
};

bool mayContain(std::string_view text, bool mentions, int depth) {
  if (Check(mentions, depth).Run(text, false)) return true;
  return text.find('\\') != std::string_view::npos && Check(mentions, depth).Run(text, true);
}

void Check::word(std::string_view w) {
  if (afterCreateOrAlter_ && mentions_ && (equalFold(w, "role") || equalFold(w, "user") || equalFold(w, "group")))
    found_ = true;
  afterCreateOrAlter_ = equalFold(w, "create") || equalFold(w, "alter");
  afterPasswordName_ = findFold(w, "password") != std::string_view::npos;
}

void Check::name(std::string_view content) {
  afterCreateOrAlter_ = false;
  afterPasswordName_ = findFold(content, "password") != std::string_view::npos;
}

void Check::string(std::string_view decoded, std::string_view raw) {
  if (afterPasswordName_ || connectionPassword(decoded) || connectionPassword(raw)) found_ = true;
  // A string constant may be a statement run later: a DO body, a function body, an EXECUTE text.
  if (!found_ && depth_ < kMaxDepth && (mentionsPassword(decoded) || mayHoldURLPassword(decoded)))
    found_ = mayContain(decoded, mentions_, depth_ + 1);
  other();
}

size_t Check::blockComment(size_t i) const {
  // Block comments nest.
  int depth = 0;
  const size_t n = t_.size();
  while (i < n) {
    if (t_[i] == '/' && i + 1 < n && t_[i + 1] == '*') {
      ++depth;
      i += 2;
    } else if (t_[i] == '*' && i + 1 < n && t_[i + 1] == '/') {
      i += 2;
      if (--depth == 0) break;
    } else {
      ++i;
    }
  }
  return i;
}

size_t Check::skipBlanksAndComments(size_t i) const {
  const size_t n = t_.size();
  while (i < n) {
    if (blank(t_[i])) {
      ++i;
    } else if (t_[i] == '-' && i + 1 < n && t_[i + 1] == '-') {
      while (i < n && t_[i] != '\n' && t_[i] != '\r') ++i;
    } else if (t_[i] == '/' && i + 1 < n && t_[i + 1] == '*') {
      i = blockComment(i);
    } else {
      break;
    }
  }
  return i;
}

// A '...' constant from its quote at q; escapes: backslash escapes (E'...', or every constant
// when standard_conforming_strings is off). Constants separated by blanks read as one.
size_t Check::plainString(size_t q, bool escapes) {
  const size_t n = t_.size();
  std::string out;
  size_t j = q + 1;
  for (;;) {
    bool closed = false;
    while (j < n) {
      const char c = t_[j];
      if (c == '\'') {
        if (j + 1 < n && t_[j + 1] == '\'') {
          out += '\'';
          j += 2;
          continue;
        }
        ++j;
        closed = true;
        break;
      }
      if (escapes && c == '\\' && j + 1 < n) {
        const char e = t_[j + 1];
        j += 2;
        size_t k = 0;
        switch (e) {
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'x': {
            const uint32_t v = readHex(t_, j, 2, k);
            if (k == 0) {
              out += 'x';
            } else {
              out += char(v);
              j += k;
            }
            break;
          }
          case 'u':
          case 'U': {
            const size_t want = e == 'u' ? 4 : 8;
            const uint32_t v = readHex(t_, j, want, k);
            if (k == want && v <= 0x10FFFF) {
              platform::gofmt::AppendRune(out, char32_t(v));
              j += k;
            } else {
              out += e;
            }
            break;
          }
          default:
            if (e >= '0' && e <= '7') {
              uint32_t v = uint32_t(e - '0');
              for (int d = 0; d < 2 && j < n && t_[j] >= '0' && t_[j] <= '7'; ++d) v = v * 8 + uint32_t(t_[j++] - '0');
              out += char(v);
            } else {
              out += e;
            }
        }
        continue;
      }
      out += c;
      ++j;
    }
    if (!closed) break;
    const size_t k = skipBlanksAndComments(j);
    if (k < n && k > j && t_[k] == '\'') {
      j = k + 1;
      continue;
    }
    break;
  }
  string(out, t_.substr(q, j - q));
  return j;
}

// U&'...' from its quote at q, with its escape character ('\\' unless UESCAPE names another).
size_t Check::unicodeString(size_t q) {
  const size_t n = t_.size();
  std::string raw;
  size_t j = quoted(q, '\'', raw);
  char esc = '\\';
  if (size_t k = skipBlanksAndComments(j); k + 7 <= n && equalFold(t_.substr(k, 7), "uescape")) {
    k = skipBlanksAndComments(k + 7);
    if (k + 2 < n && t_[k] == '\'' && t_[k + 2] == '\'') {
      esc = t_[k + 1];
      j = k + 3;
    }
  }
  std::string out;
  for (size_t i = 0; i < raw.size();) {
    if (raw[i] != esc || i + 1 >= raw.size()) {
      out += raw[i++];
      continue;
    }
    if (raw[i + 1] == esc) {
      out += esc;
      i += 2;
      continue;
    }
    const bool plus = raw[i + 1] == '+';
    const size_t want = plus ? 6 : 4;
    size_t k = 0;
    const uint32_t v = readHex(raw, i + (plus ? 2 : 1), want, k);
    if (k == want && v <= 0x10FFFF) {
      platform::gofmt::AppendRune(out, char32_t(v));
      i += (plus ? 2 : 1) + k;
    } else {
      out += raw[i++];
    }
  }
  string(out, raw);
  return j;
}

// The text between the quote at q and the next one that is not doubled; returns the end.
size_t Check::quoted(size_t q, char quote, std::string& out) const {
  const size_t n = t_.size();
  size_t j = q + 1;
  while (j < n) {
    if (t_[j] == quote) {
      if (j + 1 < n && t_[j + 1] == quote) {
        out += quote;
        j += 2;
        continue;
      }
      return j + 1;
    }
    out += t_[j++];
  }
  return j;
}

size_t Check::quotedName(size_t q) {
  std::string out;
  const size_t j = quoted(q, '"', out);
  name(out);
  return j;
}

// At a "$": a parameter ($1), a dollar-quoted constant ($$...$$, $tag$...$tag$) or a lone "$".
size_t Check::dollarString(size_t i) {
  const size_t n = t_.size();
  size_t j = i + 1;
  if (j < n && digit(t_[j])) {
    while (j < n && digit(t_[j])) ++j;
    other();
    return j;
  }
  if (j < n && identStart(t_[j]))
    while (j < n && identChar(t_[j]) && t_[j] != '$') ++j;
  if (j >= n || t_[j] != '$') {
    other();
    return i + 1;
  }
  const std::string_view tag = t_.substr(i, j + 1 - i);
  const size_t body = j + 1;
  const size_t close = t_.find(tag, body);
  const size_t end = close == std::string_view::npos ? n : close;
  string(t_.substr(body, end - body), t_.substr(body, end - body));
  return close == std::string_view::npos ? n : close + tag.size();
}

bool Check::Run(std::string_view text, bool backslashEscapes) {
  t_ = text;
  backslash_ = backslashEscapes;
  const size_t n = t_.size();
  size_t i = 0;
  while (i < n && !found_) {
    const char c = t_[i];
    const char next = i + 1 < n ? t_[i + 1] : '\0';
    if (blank(c) || (c == '-' && next == '-') || (c == '/' && next == '*')) {
      // A comment is a blank: it ends the token before it.
      const size_t k = skipBlanksAndComments(i);
      i = k > i ? k : i + 1;
      continue;
    }
    if (identStart(c)) {
      size_t j = i + 1;
      while (j < n && identChar(t_[j])) ++j;
      const char l = lower(c);
      if (j == i + 1 && j < n && t_[j] == '\'') {
        // E'...' escapes; B'...', X'...', N'...' read as plain constants.
        if (l == 'e') {
          i = plainString(j, true);
          continue;
        }
        if (l == 'b' || l == 'x' || l == 'n') {
          i = plainString(j, backslash_);
          continue;
        }
      }
      if (j == i + 1 && l == 'u' && j + 1 < n && t_[j] == '&' && (t_[j + 1] == '\'' || t_[j + 1] == '"')) {
        i = t_[j + 1] == '\'' ? unicodeString(j + 1) : quotedName(j + 1);
        continue;
      }
      word(t_.substr(i, j - i));
      i = j;
      continue;
    }
    if (digit(c)) {
      size_t j = i + 1;
      while (j < n && (identChar(t_[j]) || t_[j] == '.')) ++j;
      other();
      i = j;
      continue;
    }
    switch (c) {
      case '\'': i = plainString(i, backslash_); break;
      case '"': i = quotedName(i); break;
      case '$': i = dollarString(i); break;
      default: other(); ++i;
    }
  }
  return found_;
}

// False when text holds neither a "p" followed by an "a" (in any case), with which the word
// "password" starts, nor an "@": then neither test below can pass. One branch-free pass over
// 16-byte blocks, each compared with itself and with the block a byte on; true without SSE2.
bool mayMention(std::string_view text) {
#if defined(__SSE2__)
  const size_t n = text.size();
  const __m128i atByte = _mm_set1_epi8('@'), pByte = _mm_set1_epi8('p'), aByte = _mm_set1_epi8('a'),
                fold = _mm_set1_epi8(0x20);
  __m128i seen = _mm_setzero_si128();
  auto block = [&](const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1));
    const __m128i pa =
        _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(v, fold), pByte), _mm_cmpeq_epi8(_mm_or_si128(next, fold), aByte));
    seen = _mm_or_si128(seen, _mm_or_si128(pa, _mm_cmpeq_epi8(v, atByte)));
  };
  if (n == 0) return false;
  if (n < 17) {
    // Read from a copy followed by zeros, none of which is an "a" or an "@".
    char copy[32] = {};
    std::memcpy(copy, text.data(), n);
    block(copy);
    return _mm_movemask_epi8(seen) != 0;
  }
  const char* p = text.data();
  size_t i = 0;
  // Two blocks a step: the loop's own count and test are paid once for 32 bytes.
  for (; i + 33 <= n; i += 32) {
    block(p + i);
    block(p + i + 16);
  }
  if (i + 17 <= n) {
    block(p + i);
    i += 16;
  }
  // The block that ends a byte before the text does, over bytes already read; the last byte can
  // only be an "@".
  if (i + 1 < n) block(p + n - 17);
  return _mm_movemask_epi8(seen) != 0 || p[n - 1] == '@';
#else
  (void)text;
  return true;
#endif
}

// The search itself, for a text the quick pass could not rule out.
[[gnu::noinline]] bool searchText(std::string_view text) {
  // One pass over the text for both tests that rule most statements out: the word "password" in
  // any case, and an "@" (for a URL's user information).
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  constexpr std::string_view kWord = "password";
  const size_t n = text.size();
  auto wordAt = [&](size_t i) {
    return (text[i] | 0x20) == 'p' && i + kWord.size() <= n && equalFold(text.substr(i, kWord.size()), kWord);
  };
  bool mentions = false, at = false;
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes a step; the "@" compares are only gathered, and read once at the end.
  const __m128i atByte = _mm_set1_epi8('@'), pByte = _mm_set1_epi8('p'), aByte = _mm_set1_epi8('a'),
                fold = _mm_set1_epi8(0x20);
  __m128i atSeen = _mm_setzero_si128();
  // The block at i, of which only the lanes from first on may start the word.
  auto block = [&](size_t i, unsigned first) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    atSeen = _mm_or_si128(atSeen, _mm_cmpeq_epi8(v, atByte));
    const __m128i folded = _mm_or_si128(v, fold);
    // A "p" is a start only where an "a" follows; the byte after the last lane is not seen here.
    const unsigned a = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(folded, aByte)));
    for (unsigned p =
             unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(folded, pByte))) & ((a >> 1) | 0x8000u) & (0xFFFFu << first);
         p != 0 && !mentions; p &= p - 1) {
      mentions = wordAt(i + size_t(std::countr_zero(p)));
    }
  };
  for (; i + 16 <= n && !mentions; i += 16) block(i, 0);
  // The last bytes as one more block that ends with the text, over bytes already read.
  if (i < n && n >= 16 && !mentions) {
    block(n - 16, unsigned(i - (n - 16)));
    i = n;
  }
  at = _mm_movemask_epi8(atSeen) != 0;
#endif
  // The high bit of each byte of x that is zero, and of no other byte.
  auto zeroBytes = [](uint64_t x) { return ~(((x & ~kHighs) + ~kHighs) | x | ~kHighs); };
  for (; i + 8 <= n && !mentions; i += 8) {
    uint64_t v;
    std::memcpy(&v, text.data() + i, 8);
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);  // byte i in the low bits
    at |= zeroBytes(v ^ ('@' * kOnes)) != 0;
    // Only the bytes that are a "p" in either case can start the word.
    for (uint64_t p = zeroBytes((v | 0x20 * kOnes) ^ (0x70 * kOnes)); p != 0 && !mentions; p &= p - 1) {
      mentions = wordAt(i + size_t(std::countr_zero(p)) / 8);
    }
  }
  for (; i < n && !mentions; ++i) {
    at |= text[i] == '@';
    mentions |= wordAt(i);
  }
  if (!mentions && !(at && text.find("://") != std::string_view::npos)) return false;
  return mayContain(text, mentions, 0);
}

}  // namespace

bool QueryTextMayContainSensitiveData(std::string_view text) { return mayMention(text) && searchText(text); }

}  // namespace zr::agents::proto::pgsql::sensitive
