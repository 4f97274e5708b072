// The main loop of a digest pass: blanks, comments, literals, names, numbers, words, separators.
#include "core/digest/pass.h"

#include <algorithm>
#include <array>
#include <memory>

#include "core/digest/classes.h"
#include "core/digest/runs.h"
#include "core/digest/scan.h"
#include "core/digest/settings.h"
#include "core/digest/unicode.h"

namespace zr::core::digest {

namespace {
// Bytes that can start a literal or a number; any other byte skips those two scanners.
constexpr std::array<bool, 256> kLiteralStart = classes_detail::Make([](unsigned b) {
  return b == 'B' || b == 'b' || b == 'X' || b == 'x' || b == 'E' || b == 'e' || b == 'N' || b == 'n' || b == '_' ||
         b == '\'' || b == '"' || b == '$';
});
// How the main loop starts a token: the three common kinds go straight to their scanner, every
// other byte through the general tests.
// Plain bytes are copied to the digest as they are, in every dialect.
enum StartKind : uint8_t {
  kOther,
  kBlankStart,
  kLetterStart,
  kLiteralLetterStart,  // a letter that may prefix a literal: B'', X'', E'', N''
  kDigitStart,
  kOpenStart,
  kCloseStart,
  kPlainStart,
  kDotStart,
  kCompareStart,  // "<", "=", ">": no blank around them
  kQuoteStart,
  kDoubleQuoteStart,
  kSemicolonStart,
  kSignStart,  // "+", "-": a number's sign, a "--" comment or an operator
};
constexpr bool PlainByte(unsigned b) {
  return b == ',' || b == '&' || b == '|' || b == '^' || b == '~' || b == '%' || b == '?' || b == '@' || b == '{' ||
         b == '}' || b == ']' || b == '\\' || b == 0x7F || (b >= 0x80 && b != 0xA0);
}
constexpr std::array<uint8_t, 256> kStartKind = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    if (classes_detail::Ws(b)) {
      t[b] = kBlankStart;
    } else if (classes_detail::Upper(b) || classes_detail::Lower(b)) {
      t[b] = kLiteralStart[b] ? kLiteralLetterStart : kLetterStart;
    } else if (classes_detail::Digit(b)) {
      t[b] = kDigitStart;
    } else if (b == '(') {
      t[b] = kOpenStart;
    } else if (b == ')') {
      t[b] = kCloseStart;
    } else if (PlainByte(b)) {
      t[b] = kPlainStart;
    } else if (b == '.') {
      t[b] = kDotStart;
    } else if (b == '<' || b == '=' || b == '>') {
      t[b] = kCompareStart;
    } else if (b == '\'') {
      t[b] = kQuoteStart;
    } else if (b == '"') {
      t[b] = kDoubleQuoteStart;
    } else if (b == ';') {
      t[b] = kSemicolonStart;
    } else if (b == '+' || b == '-') {
      t[b] = kSignStart;
    }
  }
  return t;
}();
static_assert(std::ranges::all_of(kStartKind, [](uint8_t k) { return k <= kSignStart; }),
              "the main loop's switch has a case for every kind");
// The last byte of a word that needs more than its copy: the ends of "null", "true"/"false",
// "start_replication" and "select".
enum WordTail : uint8_t { kTailNone, kTailL, kTailE, kTailN, kTailT };
constexpr std::array<uint8_t, 256> kWordTail = [] {
  std::array<uint8_t, 256> t{};
  t['l'] = kTailL;
  t['e'] = kTailE;
  t['n'] = kTailN;
  t['t'] = kTailT;
  return t;
}();
// What the byte after a word's letters tells the main loop, in one lookup: the word's run goes on,
// a digit follows (the word then takes word()'s rules), or the word ends before a blank, a "." or
// a ")", which the loop takes at once, or before any other byte.
enum AfterWord : uint8_t { kRunGoesOn, kDigitAfter, kBlankAfter, kDotAfter, kCloseAfter, kOtherAfter };
constexpr std::array<uint8_t, 256> kAfterWord = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    if (classes_detail::Upper(b) || classes_detail::Lower(b) || b == '_' || b == '$') {
      t[b] = kRunGoesOn;
    } else if (classes_detail::Digit(b)) {
      t[b] = kDigitAfter;
    } else {
      t[b] = b == ' ' ? kBlankAfter : b == '.' ? kDotAfter : b == ')' ? kCloseAfter : kOtherAfter;
    }
  }
  return t;
}();
constexpr std::array<bool, 256> kNumberStart =
    classes_detail::Make([](unsigned b) { return classes_detail::Digit(b) || b == '+' || b == '-' || b == '.'; });

const std::vector<std::string> kNoPrefixes;

}  // namespace

void Pass::Reset(const Frame& f, SqlDigestFlags flags) {
  const int level = level_;
  static_cast<PassState&>(*this) = PassState{};
  if (anyGate_) {
    static_cast<ClauseState&>(*this) = ClauseState{};
  } else {
    tablesEnd_ = -1;
  }
  if (tablesBuilt_) tableNames_.clear();
  openStack_.clear();
  closeStack_.clear();
  start(f, flags, false, level, false);
}

void Pass::startSteps() {
  // Triggers are searched in the fold of the bytes this statement may read, without folding the
  // bytes themselves: folded in place, a line feed would turn the rest of a "--" comment's
  // statement into comment, 0xA0 inside a UTF-8 name would become a blank, and quoted names would
  // lose their case. The digest is the same as without triggers, but for the flags a hit adds.
  if (!nested_ && call_.cs.triggers && s_.lastTriggerStart(in_, scanLen_) >= 0) flags_ = flags_ | s_.triggerFlags();
  if (has(kGateFlags) || call_.cs.stripRegexps) openGates();
}

void Pass::openGates() {
  if (!tablesBuilt_) {
    std::construct_at(&tableNames_);
    tablesBuilt_ = true;
    held_ = true;
  }
  static_cast<ClauseRecord&>(*this) = ClauseRecord{.selectPos_ = -1,
                                                   .selectDepth_ = -1,
                                                   .selectFromPos_ = -1,
                                                   .explainSeen_ = false,
                                                   .updatePos_ = -1,
                                                   .updateSetDepth_ = -1,
                                                   .updateWherePos_ = -1,
                                                   .verbRef_ = VerbRef::None,
                                                   .whereStart_ = -1,
                                                   .whereEnd_ = -1,
                                                   .caseStart_ = -1,
                                                   .caseLevel_ = -1,
                                                   .caseDepth_ = 0,
                                                   .selectSeen_ = false,
                                                   .tableNamesSize_ = 0};
  const bool t = truncated_;
  insertGate_ = has(SqlDigestFlags::strip_insert_columns);
  selectGate_ =
      has(SqlDigestFlags::strip_select_columns) || (t && has(SqlDigestFlags::strip_select_columns_ontruncate));
  updateGate_ =
      has(SqlDigestFlags::strip_update_columns) || (t && has(SqlDigestFlags::strip_update_columns_ontruncate));
  tablesGate_ =
      has(SqlDigestFlags::strip_select_tables_always) || (t && has(SqlDigestFlags::strip_select_tables_ontruncate));
  whereGate_ = has(SqlDigestFlags::strip_where_always) || (t && has(SqlDigestFlags::strip_where_ontruncate));
  insertRegexpGate_ = !insertGate_ && s_.insertColumnsRegexp != nullptr;
  selectRegexpGate_ = !selectGate_ && s_.selectColumnsRegexp != nullptr;
  updateRegexpGate_ = !updateGate_ && s_.updateColumnsRegexp != nullptr;
  tablesRegexpGate_ = !tablesGate_ && s_.tablesStripRegexp != nullptr;
  whereRegexpGate_ = !whereGate_ && s_.whereStripRegexp != nullptr;
  caseGate_ = has(SqlDigestFlags::strip_case_always) && !insertGate_ && !selectGate_ && !updateGate_ && !tablesGate_ &&
              !whereGate_ && !insertRegexpGate_ && !selectRegexpGate_ && !updateRegexpGate_ && !tablesRegexpGate_ &&
              !whereRegexpGate_;
  // Gates only close during a pass, so a pass that starts with none open never needs its machines.
  anyGate_ = insertGate_ || selectGate_ || updateGate_ || tablesGate_ || whereGate_ || insertRegexpGate_ ||
             selectRegexpGate_ || updateRegexpGate_ || tablesRegexpGate_ || whereRegexpGate_ || caseGate_;
}

void Pass::release() {
  openStack_.release();
  closeStack_.release();
  if (tablesBuilt_) std::destroy_at(&tableNames_);
}

bool Pass::matchesDigest(const RE2* re) const {
  return re != nullptr &&
         RE2::PartialMatch(re2::StringPiece(reinterpret_cast<const char*>(out_), static_cast<size_t>(w_)), *re);
}

bool Pass::matchesWorking(const RE2* re) const {
  if (re == nullptr) return false;
  // The working buffer: the digest so far, then the bytes already read, then the unread text.
  if (out_ == in_) {
    return RE2::PartialMatch(re2::StringPiece(reinterpret_cast<const char*>(in_), static_cast<size_t>(end_)), *re);
  }
  std::string text(reinterpret_cast<const char*>(out_), static_cast<size_t>(w_));
  if (w_ < end_) text.append(reinterpret_cast<const char*>(in_ + w_), static_cast<size_t>(end_ - w_));
  return RE2::PartialMatch(text, *re);
}

void Pass::skipLineComment() {
  const void* lf = std::memchr(in_ + r_, '\n', static_cast<size_t>(end_ - r_));
  if (lf == nullptr) {
    r_ = end_;
    return;
  }
  r_ = static_cast<const uint8_t*>(lf) - in_;
  r_ += skipWhitespace(in_ + r_, end_ - r_);
  // The line end separates tokens like any blank: "a--x\nFROM" must not glue "a" and "from".
  if (w_ > 0 && out_[w_ - 1] != ' ') put(' ');
}

int64_t Pass::escapeString(int64_t at) const { return skipStringliteral(in_ + at, end_ - at, '\'', 0, false, true); }

int64_t Pass::literalLength(uint8_t c) const {
  const bool hasNext = r_ + 1 < end_;
  const uint8_t n1 = hasNext ? in_[r_ + 1] : 0;
  const bool pg = has(SqlDigestFlags::pgsql);
  const bool my = has(SqlDigestFlags::mysql);
  const bool ansi = has(SqlDigestFlags::ansi_quotes);
  // Bit and hexadecimal strings: a backslash escapes their quote only outside PostgreSQL.
  if ((c == 'B' || c == 'b' || c == 'X' || c == 'x') && n1 == '\'') {
    return 1 + skipStringliteral(in_ + r_ + 1, end_ - r_ - 1, '\'', 0, false, !pg);
  }
  if (pg && (c == 'E' || c == 'e') && n1 == '\'') return 1 + escapeString(r_ + 1);
  if (my) {
    if (c == '\'') return skipStringliteral(in_ + r_, end_ - r_, '\'', altQuote(), false, true);
    if (c == '"' && !ansi) return skipStringliteral(in_ + r_, end_ - r_, '"', '\'', false, true);
    if ((c == 'N' || c == 'n') && n1 == '\'') {
      return 1 + skipStringliteral(in_ + r_ + 1, end_ - r_ - 1, '\'', altQuote(), false, true);
    }
    if (c == '_') {
      int64_t i = r_ + 1;
      const int64_t name = skipAlphanumeric(in_ + i, end_ - i);
      if (name > 0) {
        i += name;
        i += skipWhitespace(in_ + i, end_ - i);
        if (i < end_ && in_[i] == '\'') {
          return (i - r_) + skipStringliteral(in_ + i, end_ - i, '\'', altQuote(), false, true);
        }
        if (i < end_ && in_[i] == '"' && !ansi) {
          return (i - r_) + skipStringliteral(in_ + i, end_ - i, '"', '\'', false, true);
        }
      }
    }
  } else if (c == '\'') {
    if (pg && w_ >= 7 && endsWith("escape ") && hasNext) {
      // The ESCAPE character of LIKE: no escape processing, so a backslash there cannot hide
      // the closing quote.
      const void* q = std::memchr(in_ + r_ + 1, '\'', static_cast<size_t>(end_ - r_ - 1));
      return q == nullptr ? end_ - r_ : (static_cast<const uint8_t*>(q) - in_) + 1 - r_;
    }
    return skipStringliteral(in_ + r_, end_ - r_, '\'', 0, pg, !pg);
  }
  if (pg && c == '$' && !(hasNext && isDigitByte(n1))) {
    const void* q = hasNext ? std::memchr(in_ + r_ + 1, '$', static_cast<size_t>(end_ - r_ - 1)) : nullptr;
    if (q == nullptr) return end_ - r_;
    const int64_t tagEnd = (static_cast<const uint8_t*>(q) - in_) + 1;
    const std::string_view tag(reinterpret_cast<const char*>(in_ + r_), static_cast<size_t>(tagEnd - r_));
    const std::string_view rest(reinterpret_cast<const char*>(in_ + tagEnd), static_cast<size_t>(end_ - tagEnd));
    const size_t at = findText(rest, tag);
    if (at == std::string_view::npos) return end_ - r_;
    return (tagEnd - r_) + static_cast<int64_t>(at + tag.size());
  }
  return 0;
}

void Pass::quotedName(bool feedTables) {
  NameTables t{&tableNames_, &expectTable_, tablesEnd_, tablesGate_ || tablesRegexpGate_};
  const NameCopy nc = copyObjectName(s_, in_, out_, r_, w_, end_, bufLen_, feedTables ? &t : nullptr, inVersionComment_,
                                     has(SqlDigestFlags::spare_hex), !has(SqlDigestFlags::pgsql));
  r_ = nc.readEnd;
  w_ = nc.writeEnd;
}

void Pass::number(int64_t n) {
  const uint8_t c = in_[r_];
  if (isSignByte(c) && w_ > 0) {
    const uint8_t last = out_[w_ - 1];
    if (last == '?' || last == '_' || isLowCharByte(last) || (last == ' ' && w_ >= 2 && out_[w_ - 2] == '?')) put(c);
  }
  if (has(SqlDigestFlags::fold_dollar_params) && w_ > 0 && out_[w_ - 1] == '$') --w_;
  if (w_ < end_) put('?');
  r_ += n;
}

void Pass::copyLowered(int64_t n) {
  w_ += lowerSpan(in_ + r_, n, out_ + w_);
  r_ += n;
}

bool Pass::prefixAt(int64_t r) const {
  for (const std::string& p : s_.collapsibleIdPrefixes()) {
    if (r + static_cast<int64_t>(p.size()) < end_ && prefixMatches(in_ + r, p)) return true;
  }
  return false;
}

bool Pass::word() {
  int64_t wordStart = w_;
  const int64_t readStart = r_;
  const uint8_t next = r_ + 1 < end_ ? in_[r_ + 1] : 0;
  for (const std::string& p :
       s_.collapsiblePrefixStarts().May(in_[r_], next) ? s_.collapsibleIdPrefixes() : kNoPrefixes) {
    const auto lp = static_cast<int64_t>(p.size());
    if (r_ + lp < end_ && prefixMatches(in_ + r_, p)) {
      std::memcpy(out_ + w_, p.data(), p.size());
      w_ += lp;
      r_ += lp;
      const int64_t k = skipWord(in_ + r_, end_ - r_);
      if (k > 0) {
        r_ += k;
        put('?');
      }
      return true;
    }
  }
  if (s_.preserveAllLiterals) {
    copyLowered(skipWord(in_ + r_, scanLen_ - r_));
  } else if (s_.preserveLiteralRegexp != nullptr) {
    re2::StringPiece text(reinterpret_cast<const char*>(in_ + r_), static_cast<size_t>(scanLen_ - r_));
    re2::StringPiece m;
    // "Starts here" is an anchored match: the same answer as a leftmost search that starts here.
    if (s_.preserveLiteralRegexp->Match(text, 0, text.size(), RE2::ANCHOR_START, &m, 1) && !m.empty()) {
      copyLowered(static_cast<int64_t>(m.size()));
    }
  }
  const bool spare = has(SqlDigestFlags::spare_hex);
  {
    // Locals: a store through out could alias the members, which would then be reloaded after
    // every byte.
    uint8_t* const in = in_;
    uint8_t* const out = out_;
    const int64_t limit = scanLen_;
    int64_t r = r_, w = w_;
    while (r < limit) {
      const uint8_t b = in[r];
      if (isCharByte(b)) {
        // After "_" a hexadecimal run with a digit in it is a literal; any other letter run goes
        // straight to the digest.
        if (!spare && r > 0 && in[r - 1] == '_' && hexLookahead(in + r, limit - r)) {
          const int64_t m = skipHexLiteral(in + r, limit - r);
          w = takeBackHex(out, w, m);
          r += m;
          wordStart = std::min(wordStart, w);
          out[w++] = '?';
          continue;
        }
        const int64_t k = runs::lowerLetterRun(in + r, out + w, limit - r);
        r += k;
        w += k;
      } else if (isDigitByte(b)) {
        if (spare) {
          r += skipDigitLiteral(in + r, limit - r);
        } else {
          const int64_t m = skipHexLiteral(in + r, limit - r);
          w = takeBackHex(out, w, m);
          r += m;
          wordStart = std::min(wordStart, w);
        }
        out[w++] = '?';
      } else if (b == '_' || b == '$') {
        out[w++] = b;
        ++r;
      } else {
        break;
      }
    }
    r_ = r;
    w_ = w;
  }
  literalKeyword();
  startReplication(wordStart);
  return wordRest(wordStart, readStart);
}

void Pass::literalKeyword() {
  // Tested on the end of the digest, each by its own last letter.
  const uint8_t last = w_ > 0 ? out_[w_ - 1] : 0;
  if (last == 'l') {
    if (w_ >= 6 && endsWith("null") && !(w_ >= 9 && endsWith("is null")) && !(w_ >= 13 && endsWith("is not null")) &&
        (has(SqlDigestFlags::null_as_literal) || endsWith("=null") || endsWith("= null"))) {
      w_ -= 4;
      put('?');
    }
  } else if (last == 'e') {
    if (w_ >= 6 && endsWith("true")) {
      w_ -= 4;
      put('?');
    } else if (w_ >= 7 && endsWith("false")) {
      w_ -= 5;
      put('?');
    }
  }
}

void Pass::startReplication(int64_t wordStart) {
  if (w_ > 0 && out_[w_ - 1] == 'n' && has(SqlDigestFlags::pgsql) && w_ - wordStart == 17 &&
      outView(wordStart, w_) == "start_replication" && r_ < end_) {
    const int64_t j = r_ + skipWhitespace(in_ + r_, end_ - r_);
    const int64_t k = skipNonwhitespace(in_ + j, end_ - j);
    // " ?" must fit in the bytes it replaces, or it would overwrite unread text.
    if (k > 0 && !(k == 4 && equalsLowerASCII(in_ + j, "slot")) && w_ + 2 <= j + k) {
      put(' ');
      put('?');
      r_ = j + k;
    }
  }
}

bool Pass::wordRest(int64_t wordStart, int64_t readStart) {
  if (w_ > end_) {
    while (w_ > 1 && (isLowCharByte(out_[w_ - 1]) || out_[w_ - 1] == '_' || out_[w_ - 1] == '?')) --w_;
    if (w_ > 1) --w_;
    if (w_ <= wordStart) return true;
  }
  if (w_ - wordStart == 6 && wordStart >= 1 && out_[wordStart - 1] == '(' && outView(wordStart, w_) == "select" &&
      r_ - readStart == 6 && level_ < kMaxNesting) {
    subquery(wordStart);
    return r_ < end_;
  }
  if (anyGate_ && !inVersionComment_) machines(wordStart);
  return true;
}

void Pass::separator() {
  const int64_t p = r_;
  // The table list of the statement is collapsed here, before its conditions and columns are,
  // as at the end of a pass; the statement's table machine ends with it.
  if (tablesStart_ >= 1) collapseTables(p);
  tablesStart_ = -1;
  tablesEnd_ = p;
  finishStatement(p);
  put(';');
  ++r_;
}

void Pass::foldBlankBefore(uint8_t c) {
  if (w_ >= 2 && out_[w_ - 2] == ' ') {
    out_[w_ - 2] = c;
    --w_;
  }
  r_ += skipWhitespace(in_ + r_, end_ - r_);
}

void Pass::dot() {
  if (w_ > 0 && out_[w_ - 1] == ' ') {
    out_[w_ - 1] = '.';
  } else {
    put('.');
  }
  ++r_;
  r_ += skipWhitespace(in_ + r_, end_ - r_);
}

bool Pass::closeParen() {
  if (w_ >= 2 && out_[w_ - 2] == ' ') {
    out_[w_ - 2] = ')';
    --w_;
  }
  if (nested_ && depth_ == 0) {
    --w_;
    closedByParen_ = true;
    return true;
  }
  --depth_;
  w_ = groupClosed(out_, w_);
  return false;
}

namespace {
// The n bytes before at equal s, where at is at least n bytes past the digest's start.
bool endsWithBefore(const uint8_t* at, std::string_view s) {
  return std::memcmp(at - static_cast<int64_t>(s.size()), s.data(), s.size()) == 0;
}
}  // namespace

// GCC's straight-line vectoriser packs the two positions into one vector register where both are
// stored, and the loop then moves them between registers at every token; clang does not.
#if defined(__GNUC__) && !defined(__clang__)
#define ZR_SCALAR_POSITIONS __attribute__((optimize("no-tree-slp-vectorize")))
#else
#define ZR_SCALAR_POSITIONS
#endif

// The main loop keeps the read and write positions in local pointers: a store through out may
// alias any member, so positions kept in members would be reloaded after every byte written, and
// as pointers they need no base register beside them. The common tokens (blanks, words, plain
// bytes, comparisons, dots, numbers, apostrophe literals, quoted names, parentheses) are handled
// here on the locals, by the same rules as the member functions they mirror; every other token goes
// through those functions, with the positions stored before and loaded after.
ZR_SCALAR_POSITIONS Pass::Outcome Pass::Run() {
  using F = SqlDigestFlags;
  // Words take the copy below unless a preserve expression may keep them as written.
  const bool plainWords = call_.cs.plainWords;
  // A word whose first byte has an entry here other than 0 takes the longer way: every word when
  // the copy is not for it, else those that may start a collapsible prefix. One test per word.
  const uint8_t* const longerWords = call_.cs.longerWords;
  // The gates only close during a pass.
  const bool gates = anyGate_;
  // p reads at in[r], q writes at out[w]; e is in[end], and qe is out[end], the limit of the digest.
  // The input's start is read from in_ where a position is stored or loaded: a register kept for
  // it would be one fewer for the loop.
  uint8_t* const out = out_;
  const uint8_t* const scanEnd = in_ + scanLen_;
  // A word's vector copy needs sixteen bytes to read: read at p up to this (an address, which is
  // below the input's start when the scan is shorter).
  const uintptr_t wideEnd = reinterpret_cast<uintptr_t>(scanEnd) - 16;
  const uint8_t* const bufEnd = in_ + bufLen_;
  const uint8_t* p = in_ + r_;
  uint8_t* q = out + w_;
  const uint8_t* e = in_ + end_;
  const uint8_t* qe = out + end_;
  // A word that ends past this takes the later steps: the digest's limit, or, while clause
  // machines run, the digest's start, which every word ends past. One test per word for both.
  const uint8_t* wordEnd = gates ? out : qe;
  const auto save = [&] {
    r_ = p - in_;
    w_ = q - out;
  };
  const auto load = [&] {
    p = in_ + r_;
    q = out + w_;
    e = in_ + end_;
    qe = out + end_;
    wordEnd = gates ? out : qe;
  };
  // One jump per token, straight from its kind to its steps, taken at the end of the token
  // before: a switch would add a bounds-free table step and a jump back to the loop's head.
  uint8_t c = 0;
#define ZR_NEXT_TOKEN                 \
  do {                                \
    if (p >= e) goto done;            \
    c = *p;                           \
    goto* kTokenSteps[kStartKind[c]]; \
  } while (false)
  // ZR_NEXT_TOKEN after skipping the blanks at p: the byte's kind tells whether it is one, which
  // saves a test of its own before the dispatch.
#define ZR_NEXT_TOKEN_PAST_BLANKS                                  \
  do {                                                             \
    if (p >= e) goto done;                                         \
    c = *p;                                                        \
    if (const uint8_t kind = kStartKind[c]; kind != kBlankStart) { \
      goto* kTokenSteps[kind];                                     \
    }                                                              \
    p += runs::blankRun(p, e - p);                                 \
    ZR_NEXT_TOKEN;                                                 \
  } while (false)
  {
    static const void* const kTokenSteps[] = {&&generalToken,   &&blankToken,   &&letterToken, &&literalLetterToken,
                                              &&digitToken,     &&openToken,    &&closeToken,  &&plainToken,
                                              &&dotToken,       &&compareToken, &&quoteToken,  &&doubleQuoteToken,
                                              &&semicolonToken, &&signToken};
    static_assert(std::size(kTokenSteps) == kSignStart + 1, "a step for every kind");
    ZR_NEXT_TOKEN;
    {
    blankToken:
      if (q > out && q[-1] != ' ') *q++ = ' ';
      // Most blank runs are one byte long.
      ++p;
      ZR_NEXT_TOKEN_PAST_BLANKS;
    plainToken:
      *q++ = c;
      ++p;
      // A list's ", " before a word: the blank's step (the byte before it is no blank) without
      // its dispatch.
      if (p + 1 < e && *p == ' ' && kStartKind[p[1]] == kLetterStart) {
        *q++ = ' ';
        c = *++p;
        goto letterToken;
      }
      ZR_NEXT_TOKEN;
    literalLetterToken:
      // These letters start a literal only right before a quote (or, in MySQL, as N'...').
      if ((p + 1 < e && p[1] == '\'') || (has(F::mysql) && (c == 'N' || c == 'n'))) {
        save();
        if (const int64_t lit = literalLength(c); lit > 0) {
          p += lit;
          *q++ = '?';
          ZR_NEXT_TOKEN;
        }
      }
    letterToken : {
      // Words joined by single blanks are taken one after another here.
      uint8_t wc = c;
      for (;;) {
        // A word without digits, prefix or preserve expression is its bytes with the letters
        // lower-cased: the rules of word() for such a word reduce to that. (A hexadecimal run
        // after "_" is one only when it reaches a digit, and the run here stops at none.)
        int64_t len = -1;
        // The byte after the word.
        uint8_t after = kOtherAfter;
        if (longerWords[wc] == 0 ||
            (plainWords && !(s_.collapsiblePrefixStarts().May(wc, p + 1 < e ? p[1] : 0) && prefixAt(p - in_)))) {
          if (reinterpret_cast<uintptr_t>(p) <= wideEnd) {
            after = kAfterWord[p[1]];
            // A digit after the letters leaves the word to word(), with nothing copied.
            if (after != kRunGoesOn) {
              // Words of one letter ("a.b", aliases) are common enough to skip the vector set-up.
              if (after != kDigitAfter) {
                len = 1;
                *q = wc | 0x20;
              }
            } else if (const runs::WordVector v = runs::measureWordRun(p); v.len >= 0) {
              after = kAfterWord[p[v.len]];
              // The vector's run stops at a '$' too, which goes on the word's run: word() takes
              // such a word, as it takes one that a digit ends.
              if (after > kDigitAfter) {
                runs::storeWordRun(q, p, v);
                len = v.len;
              }
            } else {
              // The copy reads past the scan's end only for runs of sixteen bytes or more, rare
              // enough that it is told no more is readable than it may scan.
              const int64_t n = scanEnd - p;
              len = runs::copyWordRunPastVector(p, q, n, n, v);
              after = len >= 0 && len < n ? kAfterWord[p[len]] : uint8_t{kOtherAfter};
            }
          } else {
            const int64_t n = scanEnd - p;
            len = runs::copyWordRun(p, q, n, bufEnd - p);
            after = len >= 0 && len < n ? kAfterWord[p[len]] : uint8_t{kOtherAfter};
          }
        }
        if (len < 0) {
          save();
          const bool more = word();
          load();
          if (!more) goto done;
          break;
        }
        uint8_t* const wordStart = q;
        const uint8_t* const readStart = p;
        p += len;
        q += len;
        // literalKeyword() on the locals; the later steps matter only for a word of 17 bytes
        // ending in "n" (START_REPLICATION), a "select" after "(" where a subquery pass may
        // still start, a word past the limit, or when clause machines run (wordEnd).
        bool rest = false;
        if (const uint8_t tail = kWordTail[q[-1]]; tail != kTailNone) {
          const int64_t w = q - out;
          if (tail == kTailL) {
            if (w >= 6 && endsWithBefore(q, "null") && !(w >= 9 && endsWithBefore(q, "is null")) &&
                !(w >= 13 && endsWithBefore(q, "is not null")) &&
                (has(F::null_as_literal) || endsWithBefore(q, "=null") || endsWithBefore(q, "= null"))) {
              q -= 4;
              *q++ = '?';
            }
          } else if (tail == kTailE) {
            if (w >= 6 && endsWithBefore(q, "true")) {
              q -= 4;
              *q++ = '?';
            } else if (w >= 7 && endsWithBefore(q, "false")) {
              q -= 5;
              *q++ = '?';
            }
          } else if (tail == kTailN) {
            rest = q - wordStart == 17;
          } else {
            // Past the deepest nesting a "(select" is digested as plain words.
            rest = q - wordStart == 6 && wordStart > out && wordStart[-1] == '(' && level_ < kMaxNesting;
          }
        }
        if (rest || q > wordEnd) {
          save();
          if (q - wordStart == 17) startReplication(wordStart - out);
          const bool more = wordRest(wordStart - out, readStart - in_);
          load();
          if (!more) goto done;
          break;
        }
        // When another plain word follows a single blank or a "." after a word (whose last byte
        // is no blank), their cases reduce to writing that byte as it is.
        if (p + 1 < e) {
          if (after == kBlankAfter || (after == kDotAfter && !inVersionComment_)) {
            if (kStartKind[p[1]] == kLetterStart) {
              *q++ = *p;
              ++p;
              wc = *p;
              continue;
            }
          } else if (after == kCloseAfter) {
            // The commonest end of a word in a call or a group: its step without the dispatch.
            goto closeToken;
          }
        }
        break;
      }
      ZR_NEXT_TOKEN;
    }
    digitToken : {
      // A run of digits that no '.', letter, digit or '_' follows is the whole number (what
      // numberLength returns for it); anything else takes numberLength.
      const uint8_t* j = p + 1;
      while (j < e && isDigitByte(*j)) ++j;
      const bool plain = j == e || !numberGoesOn(*j);
      if (const int64_t num = plain ? j - p : numberLength(p, e - p, out, q - out); num > 0) {
        // number() for a number without sign.
        if (has(F::fold_dollar_params) && q > out && q[-1] == '$') --q;
        if (q < qe) *q++ = '?';
        p += num;
      } else {
        save();
        const bool more = word();
        load();
        if (!more) goto done;
      }
      ZR_NEXT_TOKEN;
    }
    openToken : {
      *q++ = c;
      ++p;
      // openParen() when no INSERT list is pending and the digest before "(" ends in none of
      // the list openers ("in", "value", "values", "field", or one of them and a blank): a
      // plain group.
      if (insertPos_ < 0 && !mayFollowListOpener(out, q - out)) {
        openStack_.push_back(q - out, held_);
        ++depth_;
        // A group mostly opens on a word.
        if (p < e && kStartKind[*p] == kLetterStart) {
          c = *p;
          goto letterToken;
        }
        ZR_NEXT_TOKEN_PAST_BLANKS;
      }
      save();
      const bool open = openParen();
      load();
      if (!open) {
        save();
        return Outcome::InsertReturn;
      }
      ZR_NEXT_TOKEN;
    }
    closeToken:
      // closeParen(): the ")" takes the place of a blank before it.
      if (q > out && q[-1] == ' ') {
        q[-1] = ')';
      } else {
        *q++ = ')';
      }
      ++p;
      if (nested_ && depth_ == 0) {
        --q;
        closedByParen_ = true;
        save();
        return Outcome::ClosedByParen;
      }
      --depth_;
      q = out + groupClosed(out, q - out);
      ZR_NEXT_TOKEN;
    compareToken:
      // foldBlankBefore(c): the byte takes the place of a blank before it.
      if (q > out && q[-1] == ' ') {
        q[-1] = c;
      } else {
        *q++ = c;
      }
      ++p;
      ZR_NEXT_TOKEN_PAST_BLANKS;
    dotToken:
      // A "." starts a number only before a digit.
      if ((p + 1 >= e || !isDigitByte(p[1])) && !inVersionComment_) {
        // dot().
        if (q > out && q[-1] == ' ') {
          q[-1] = '.';
        } else {
          *q++ = '.';
        }
        ++p;
        ZR_NEXT_TOKEN_PAST_BLANKS;
      }
      goto generalToken;
    quoteToken:
      // An apostrophe always starts a literal of at least its own byte.
      if (!has(F::mysql)) {
        // literalLength() for an apostrophe outside MySQL; the ESCAPE character of LIKE takes
        // its own rule there.
        if (has(F::pgsql) && q - out >= 7 && p + 1 < e && endsWithBefore(q, "escape ")) {
          save();
          p += literalLength(c);
        } else {
          // A short PostgreSQL literal is measured without the call.
          const int64_t len = has(F::pgsql) && e - p >= 19 ? runs::shortQuoted(p, '\'') : 0;
          p += len > 0 ? len : skipStringliteral(p, e - p, '\'', 0, has(F::pgsql), !has(F::pgsql));
        }
        *q++ = '?';
        ZR_NEXT_TOKEN;
      }
      goto generalToken;
    doubleQuoteToken:
      // With ansi_quotes a double quote is no literal but in MySQL, where it is a name too.
      if (has(F::ansi_quotes)) {
        save();
        quotedName(true);
        load();
        ZR_NEXT_TOKEN;
      }
      goto generalToken;
    signToken : {
      // otherToken() for a sign that no "-" or "." follows: a signed number when a digit does,
      // else the byte as it is.
      const uint8_t n1 = p + 1 < e ? p[1] : 0;
      if (n1 == '-' || n1 == '.') goto generalToken;
      if (isDigitByte(n1)) {
        if (const int64_t num = numberLength(p, e - p, out, q - out); num > 0) {
          // number() for a signed number.
          if (q > out) {
            const uint8_t last = q[-1];
            if (last == '?' || last == '_' || isLowCharByte(last) || (last == ' ' && q - out >= 2 && q[-2] == '?')) {
              *q++ = c;
            }
          }
          if (has(F::fold_dollar_params) && q > out && q[-1] == '$') --q;
          if (q < qe) *q++ = '?';
          p += num;
          ZR_NEXT_TOKEN;
        }
      }
      *q++ = c;
      ++p;
      ZR_NEXT_TOKEN;
    }
    semicolonToken : {
      // The separator of otherToken() when statements are not cut at it.
      if (has(F::truncate_multi_stmt) && !nested_) goto generalToken;
      const bool last = p + 1 == bufEnd || (p + 2 == bufEnd && isWS(p[1]));
      // A table list to collapse comes with an open gate (see Finish).
      if (anyGate_) {
        save();
        separator();
        load();
      } else {
        // separator() with no table list to collapse and no clause machine to finish: the table
        // positions it sets are read only while a gate is open, and a Reset starts them over. A
        // last ";" is stored but not kept: the trim at the pass's end would take it off again.
        *q = ';';
        q += last ? 0 : 1;
        ++p;
      }
      if (last) ZR_NEXT_TOKEN;
      if (p < bufEnd && isWS(*p)) {
        *q++ = ' ';
        ++p;
      }
      save();
      return Outcome::Separator;
    }
    }
  generalToken:
    save();
    Outcome oc;
    const Step step = otherToken(has(F::mysql), has(F::pgsql), has(F::ansi_quotes), oc);
    load();
    if (step == Step::Return) return oc;
    if (step == Step::End) goto done;
    ZR_NEXT_TOKEN;
  }
#undef ZR_NEXT_TOKEN_PAST_BLANKS
#undef ZR_NEXT_TOKEN
done:
  save();
  return Outcome::End;
}

Pass::Step Pass::otherToken(bool my, bool pg, bool ansi, Outcome& oc) {
  const bool ms = has(SqlDigestFlags::mssql);
  const uint8_t c = in_[r_];
  const bool hasNext = r_ + 1 < end_;
  const uint8_t n1 = hasNext ? in_[r_ + 1] : 0;
  // Nothing else starts at a ";".
  if (c == ';') {
    if (has(SqlDigestFlags::truncate_multi_stmt) && !nested_) {
      if (w_ > 0 && out_[w_ - 1] == ' ') --w_;
      if (tagsOnly_) {
        oc = Outcome::TagsSeparator;
        return Step::Return;
      }
      truncateMultiStatement();
      return Step::Next;
    }
    const bool last = r_ + 1 == bufLen_ || (r_ + 2 == bufLen_ && isWS(in_[r_ + 1]));
    separator();
    if (last) return Step::Next;
    if (r_ < bufLen_ && isWS(in_[r_])) {
      put(' ');
      ++r_;
    }
    oc = Outcome::Separator;
    return Step::Return;
  }
  if (c == '/' && n1 == '*') {
    if (r_ + 2 == end_) {
      r_ = end_;
      return Step::Next;
    }
    if (my && r_ + 8 < end_ && in_[r_ + 2] == '!' && isWS(in_[r_ + 8])) {
      int v = 0;
      bool digits = true;
      for (int i = 3; i < 8 && digits; ++i) {
        digits = isDigitByte(in_[r_ + i]);
        v = v * 10 + (in_[r_ + i] - '0');
      }
      if (digits && v >= 10000 && v <= 89999) {
        putText("/*!");
        r_ += 3;
        inVersionComment_ = true;
        return Step::Next;
      }
    }
    const CommentScan cs =
        skipDashStarComment(*s_.tagLists, in_ + r_, end_ - r_, call_.result->tags, call_.sepNameValue(),
                            call_.sepPair(), flags_, call_.result->comments, pg);
    r_ += cs.length;
    // The server reads a comment as a blank: "alter/**/role" must not become one word.
    if (w_ > 0 && out_[w_ - 1] != ' ') put(' ');
    return Step::Next;
  }
  if (c == '*' && n1 == '/') {
    putText("*/");
    r_ += 2;
    inVersionComment_ = false;
    return Step::Next;
  }
  if (c == '-' && n1 == '-') {
    if (r_ + 2 >= end_) {
      r_ = end_;
      return Step::Next;
    }
    // In PostgreSQL "--" starts a comment whatever follows it.
    if (pg || ms || isWS(in_[r_ + 2])) {
      skipLineComment();
      return Step::Next;
    }
  }
  if (c == '#' && my) {
    skipLineComment();
    return Step::Next;
  }
  // A letter starts a literal only right before a quote (or, in MySQL, as "_charset").
  const bool mayBeLiteral = kLiteralStart[c] && (c == '\'' || c == '"' || c == '$' || n1 == '\'' ||
                                                 (my && (c == '_' || c == 'N' || c == 'n')));
  if (const int64_t lit = mayBeLiteral ? literalLength(c) : 0; lit > 0) {
    r_ += lit;
    put('?');
    return Step::Next;
  }
  if ((c == '`' && my) || (c == '"' && ansi) || (c == '[' && ms)) {
    quotedName(true);
    return Step::Next;
  }
  // A sign or "." starts a number only before a digit (or a sign before ".").
  const bool mayBeNumber = kNumberStart[c] && (isDigitByte(c) || isDigitByte(n1) || (c != '.' && n1 == '.'));
  if (const int64_t num = mayBeNumber ? skipNumberLiteral(in_ + r_, end_ - r_, out_, w_) : 0; num > 0) {
    number(num);
    return Step::Next;
  }
  if (isAlphanumeric(c)) return word() ? Step::Next : Step::End;
  if (c == '.' && !inVersionComment_) {
    dot();
    return Step::Next;
  }
  put(c);
  ++r_;
  switch (c) {
    case '[':
      if (pg) arrayList();
      break;
    case '(':
      if (!openParen()) {
        oc = Outcome::InsertReturn;
        return Step::Return;
      }
      break;
    case ')':
      if (closeParen()) {
        oc = Outcome::ClosedByParen;
        return Step::Return;
      }
      break;
    case '<':
    case '=':
    case '>':
    case '!':
    case ':':
      if ((c == '!' || c == ':') && !(r_ < end_ && in_[r_] == '=')) break;
      foldBlankBefore(c);
      break;
    default: break;
  }
  return Step::Next;
}

}  // namespace zr::core::digest
