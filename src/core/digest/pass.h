#pragma once
// One normalising pass of the digester over the caller's buffer (internal to the package).
//
// A pass reads at in[r] and writes its digest at out[w]; both are counted in the same frame, and
// out + w never passes in + r, so every write lands on bytes already read. The first pass of a
// statement text has out == in; a subquery or a later statement of a multi-statement text runs as
// a pass of its own whose frame starts where its text starts (in) and where its digest goes (out),
// so its digest lands in place in the caller's digest and nothing is moved or copied.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "core/digest/digest.h"
#include "core/digest/flags.h"
#include "core/digest/scan.h"
#include "core/digest/settings.h"
#include "core/digest/tags.h"

namespace zr::core::digest {

// Nested subquery passes deeper than this are not started: the text is digested by the ordinary
// rules of the innermost pass.
inline constexpr int kMaxNesting = 256;
// Closed groups looked back at when removing a repeated group.
inline constexpr int kRepeatLookback = 32;

// Group positions kept per stack. Only the most recent ones are compared (kRepeatLookback), and
// removing a repeated group digs back at most that far per close, so the oldest half can go when
// the stack is full: a text of millions of "(" then costs bounded memory instead of 8 bytes each.
inline constexpr size_t kMaxGroupPositions = 8192;

// A stack of positions that holds its first N entries without allocating and at most
// kMaxGroupPositions, forgetting the oldest half when full. Its owner frees a heap block with
// release(), having learnt of it from push_back: one test at the owner's end covers its stacks and
// its other memory, where a destructor of each would test each.
template <class T, size_t N>
class SmallStack {
  static_assert(N >= 2 && N <= kMaxGroupPositions);

 public:
  SmallStack() = default;
  SmallStack(const SmallStack&) = delete;
  SmallStack& operator=(const SmallStack&) = delete;
  // A heap block is held just when the capacity is past the inline one.
  void release() {
    if (cap_ != N) delete[] data_;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  T& operator[](size_t i) { return data_[i]; }
  // held is set when the stack takes a heap block. Set here rather than passed to grow: the
  // main loop's registers then stay as they are without it.
  void push_back(T v, bool& held) {
    if (size_ == cap_) [[unlikely]] {
      grow();
      held = true;
    }
    data_[size_++] = v;
  }
  // Keeps the first n entries, n < size().
  void cut(size_t n) { size_ = n; }
  // cut(n), then push_back(v) into the room the cut freed.
  void cutAndPush(size_t n, T v) {
    data_[n] = v;
    size_ = n + 1;
  }
  void clear() { size_ = 0; }

 private:
  // Room for one more: a larger heap block, or, at the cap, the newer half moved down.
  [[gnu::noinline, gnu::cold]] void grow() {
    if (cap_ >= kMaxGroupPositions) {
      const size_t drop = kMaxGroupPositions / 2;
      std::memmove(data_, data_ + drop, (size_ - drop) * sizeof(T));
      size_ -= drop;
      return;
    }
    const size_t cap = std::min(cap_ * 2, kMaxGroupPositions);
    T* const bigger = new T[cap];
    std::memcpy(bigger, data_, size_ * sizeof(T));
    if (cap_ != N) delete[] data_;
    data_ = bigger;
    cap_ = cap;
  }

  T inline_[N];
  T* data_ = inline_;
  size_t size_ = 0;
  size_t cap_ = N;
};

// What the byte before a "(" tells of the digest before it: it ends in none of the list openers
// ("in", "value", "values", "field"), it may end in one (their last bytes), or the byte is a
// blank and the one before it tells.
enum BeforeParen : uint8_t { kPlainGroup, kMayOpenList, kBlankBeforeParen };
inline constexpr std::array<uint8_t, 256> kBeforeParen = [] {
  std::array<uint8_t, 256> t{};
  for (const uint8_t b : {'n', 'e', 's', 'd'}) t[b] = kMayOpenList;
  t[' '] = kBlankBeforeParen;
  return t;
}();

// Whether the digest out[0..w), whose last byte is a "(", may end in a list opener right before
// it, or in one and a blank: when not, the "(" opens a plain group.
inline bool mayFollowListOpener(const uint8_t* out, int64_t w) {
  if (w < 2) return false;
  const uint8_t k = kBeforeParen[out[w - 2]];
  if (k == kPlainGroup) return false;
  if (k == kMayOpenList) return true;
  return w >= 3 && kBeforeParen[out[w - 3]] == kMayOpenList;
}

// The first-byte table of Pass::Run when every word takes the longer way.
inline constexpr std::array<uint8_t, 256> kEveryByte = [] {
  std::array<uint8_t, 256> t{};
  t.fill(1);
  return t;
}();

// What one Digest call shares between its passes.
struct DigestCall {
  const Settings& settings;
  // Where the comment tags and kept comments go.
  DigestResult* result;
  // What the call reads of settings, by reference: a copy would cost a call more than the
  // passes' reads through it.
  const CallSettings& cs;
  // The two bytes of the tag delimiters: the call's own, or cs's.
  const char* tagDelimiters;
  uint8_t sepNameValue() const { return static_cast<uint8_t>(tagDelimiters[0]); }
  uint8_t sepPair() const { return static_cast<uint8_t>(tagDelimiters[1]); }
};

struct Frame {
  uint8_t* in;
  uint8_t* out;
  int64_t end;      // no token starts at or after end
  int64_t scanLen;  // bytes the pass may read (end plus a word's look-ahead)
  int64_t bufLen;   // bytes up to the end of the caller's buffer
};

struct PassResult {
  int64_t len = 0;  // digest bytes at the frame's out
  int64_t consumed = 0;
  bool closedByParen = false;
  bool stopAll = false;
  bool truncated = false;
  // The digest ends in the "(" of a collapsed INSERT list whose "...)" did not fit in the text.
  bool listOpen = false;
};

// Runs the pass that starts in frame f and, statement after statement, the passes of the
// statements that follow its separators. level counts nested subquery passes.
PassResult runStatements(DigestCall& call, const Frame& f, SqlDigestFlags flags, bool nested, int level);

// The frame and mode of a pass: Pass::start sets every field for each statement, so they start
// without values of their own (a short statement's call would store each twice).
struct FrameState {
  uint8_t* in_;
  uint8_t* out_;
  int64_t end_;
  int64_t scanLen_;
  int64_t bufLen_;
  SqlDigestFlags flags_;
  // Together: a top-level pass sets the three, all constant, in fewer stores.
  int level_;
  bool nested_;
  bool tagsOnly_;
};

// The scalar state the main loop moves, all of it set anew for every statement (see Pass::Reset).
struct PassState {
  // Set by Pass::start: the skip of the text's leading blanks.
  int64_t r_;
  int64_t w_ = 0;
  int64_t depth_ = 0;
  bool empty_ = false;
  bool inVersionComment_ = false;
  bool truncated_ = false;
  bool closedByParen_ = false;
  bool stopAll_ = false;
  bool listOpen_ = false;

  // Every close position is at or after the one before it (a digest rewound by a collapse can
  // break the order).
  bool closesAscending_ = true;
};

// The gates and the clause positions the main loop, a quoted name, a subquery and the statement
// ends look at, with or without an open gate (the other gates are in ClauseRecord). Only the
// machines write it, and they run only while a gate is open, so a statement that started with
// every gate closed leaves it as it found it but for tablesEnd_, which a separator may set: Reset
// starts it over only after a statement that had a gate.
struct ClauseState {
  enum class VerbRef { None, Select, Update };

  bool tablesGate_ = false, tablesRegexpGate_ = false;
  bool anyGate_ = false;
  bool expectTable_ = false;

  // Together after the flags: the positions that start at -1 are then set by fewer stores.
  int64_t insertPos_ = -1;
  int64_t tablesStart_ = -1, tablesEnd_ = -1;
};

// What only the clause machines and the collapses they lead to read: set when a statement opens a
// gate (Pass::openGates), and left unset by one that opens none, as it never looks at it.
struct ClauseRecord {
  // The gates but those of the table list, which a quoted name and a subquery look at, and
  // anyGate_.
  bool selectGate_, selectRegexpGate_;
  bool updateGate_, updateRegexpGate_;
  bool insertGate_, insertRegexpGate_;
  bool whereGate_, whereRegexpGate_;
  bool caseGate_;
  int64_t selectPos_, selectDepth_, selectFromPos_;
  bool explainSeen_;
  int64_t updatePos_, updateSetDepth_, updateWherePos_;
  ClauseState::VerbRef verbRef_;
  int64_t whereStart_, whereEnd_;
  int64_t caseStart_, caseLevel_, caseDepth_;
  bool selectSeen_;
  int64_t tableNamesSize_;
};

// The flags that open a clause gate.
inline constexpr uint32_t kGateFlags =
    SqlDigestFlags::strip_insert_columns | SqlDigestFlags::strip_select_columns |
    SqlDigestFlags::strip_select_columns_ontruncate | SqlDigestFlags::strip_update_columns |
    SqlDigestFlags::strip_update_columns_ontruncate | SqlDigestFlags::strip_select_tables_always |
    SqlDigestFlags::strip_select_tables_ontruncate | SqlDigestFlags::strip_where_always |
    SqlDigestFlags::strip_where_ontruncate | SqlDigestFlags::strip_case_always;

class Pass : private FrameState, private PassState, private ClauseState, private ClauseRecord {
 public:
  enum class Outcome {
    End,            // read position reached the limit
    ClosedByParen,  // a nested pass met its closing ")"
    InsertReturn,   // the INSERT column-list return
    Separator,      // a ";" with more text after it: the next statement follows at rest()
    TagsSeparator,  // a ";" in a tags-only pass: the next statement follows at rest()
  };

  // Inline: a short statement's call costs about as much as setting up its pass.
  Pass(DigestCall& call, const Frame& f, SqlDigestFlags flags, bool nested, int level, bool tagsOnly)
      : call_(call), s_(call.settings) {
    start(f, flags, nested, level, tagsOnly);
  }
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;
  ~Pass() {
    if (held_) release();
  }
  // Starts over on the top-level statement in f, as a new pass of this one's call and level
  // would, keeping the memory of its stacks and lists.
  void Reset(const Frame& f, SqlDigestFlags flags);

  bool Empty() const { return empty_; }
  Outcome Run();
  // End-of-pass steps (or the INSERT return's result) after Run. Inline where the statements'
  // passes are run, its only user: a short statement's call costs about as much as these steps.
  // nested is the pass's own mode, which the caller knows without reading it back after Run. The
  // verb of the digest goes to verb, a fresh string, unless it is nullptr.
  inline PassResult Finish(Outcome oc, bool nested, std::string* verb);

  // The frame of the text after a separator, and the flags it is digested with.
  // The next statement has a length limit of its own, counted from its first byte.
  Frame rest() const {
    const int64_t len = bufLen_ - r_;
    int64_t end = len, scanLen = len;
    const int64_t maxQueryLength = s_.maxQueryLength;
    if (!has(SqlDigestFlags::no_length_limits) && len > maxQueryLength) {
      end = maxQueryLength;
      scanLen = std::min(len, maxQueryLength + 63);
    }
    return Frame{in_ + r_, out_ + w_, end, scanLen, len};
  }
  // After TagsSeparator: the text after the ";", digested in its own bytes.
  Frame tagsRest() const {
    return Frame{in_ + r_ + 1, in_ + r_ + 1, end_ - r_ - 1, scanLen_ - r_ - 1, bufLen_ - r_ - 1};
  }
  // After TagsSeparator: whether the text after the ";" is digested at all.
  bool tagsContinue() const { return w_ < end_ - 1; }
  SqlDigestFlags flagsInEffect() const { return flags_; }
  uint8_t* out() const { return out_; }
  int64_t written() const { return w_; }
  int64_t scanLen() const { return scanLen_; }
  int64_t end() const { return end_; }
  bool truncated() const { return truncated_; }
  bool nested() const { return nested_; }

 private:
  friend class PassTest;
  using Stack = SmallStack<int64_t, 16>;

  // What the main loop does after a token it handed to otherToken.
  enum class Step { Next, End, Return };
  Step otherToken(bool my, bool pg, bool ansi, Outcome& oc);

  bool has(uint32_t bit) const { return flags_.Has(bit); }
  // The alternative quote of an apostrophe literal (skipStringliteral's alt): MySQL's double quote
  // outside ansi_quotes, else none. Worked out where a literal needs it rather than per statement.
  uint8_t altQuote() const { return (has(SqlDigestFlags::mysql) && !has(SqlDigestFlags::ansi_quotes)) ? '"' : 0; }
  bool endsWith(std::string_view s) const {
    return w_ >= static_cast<int64_t>(s.size()) &&
           std::memcmp(out_ + w_ - static_cast<int64_t>(s.size()), s.data(), s.size()) == 0;
  }
  std::string_view outView(int64_t from, int64_t to) const {
    return {reinterpret_cast<const char*>(out_ + from), static_cast<size_t>(to - from)};
  }
  void put(uint8_t c) { out_[w_++] = c; }
  void putText(std::string_view s) {
    std::memcpy(out_ + w_, s.data(), s.size());
    w_ += static_cast<int64_t>(s.size());
  }
  bool matchesDigest(const RE2* re) const;
  bool matchesWorking(const RE2* re) const;

  // Tokens of the main loop.
  void skipLineComment();
  int64_t literalLength(uint8_t c) const;
  void quotedName(bool feedTables);
  void number(int64_t n);
  // A word; false when the main loop must end.
  bool word();
  // One of the collapsible prefixes starts at in[r].
  bool prefixAt(int64_t r) const;
  // The steps after a word's bytes are written: literal keywords, the START_REPLICATION position,
  // then wordRest (the length limit, a "(select" subquery, the clause machines).
  void literalKeyword();
  void startReplication(int64_t wordStart);
  bool wordRest(int64_t wordStart, int64_t readStart);
  void copyLowered(int64_t n);
  void separator();
  void truncateMultiStatement();

  // Lists and subqueries.
  bool openParen();
  // After a comparison byte c just written: the blank before it goes, and those after it.
  void foldBlankBefore(uint8_t c);
  // A "." that joins names: no blank on either side.
  void dot();
  // The ")" just written; true when it ends a nested pass.
  bool closeParen();
  void inList();
  void valuesList();
  void arrayList();
  void subquery(int64_t wordStart);
  // The digest's new length after a group closed at w, with a repetition of the groups before it
  // removed.
  // out is the pass's out_, passed by the main loop from its own register.
  int64_t groupClosed(const uint8_t* out, int64_t w);
  // groupClosed for a close that may repeat the groups before it: the scan of the recent closes
  // from index from down (from the newest, it is the whole of groupClosed).
  int64_t scanRepeats(const uint8_t* out, int64_t w, int64_t from) {
    return closesAscending_ ? removeRepeat<true>(out, w, from) : removeRepeat<false>(out, w, from);
  }
  // scanRepeats for closes in ascending order (kOrdered) or not: the order stops the scan
  // early, and the ordered scan is the one to keep short.
  template <bool kOrdered>
  int64_t removeRepeat(const uint8_t* out, int64_t w, int64_t from);
  // The length of a bound parameter in parentheses that opens at in[r], or 0.
  int64_t parenParam(int64_t r) const;
  int64_t escapeString(int64_t at) const;

  // Clause machines and statement ends.
  void machines(int64_t wordStart);
  // Only the clause machines record clause positions, and they run only while a gate is open: a
  // pass that started with none has nothing to collapse and nothing to reset. Inline, the test
  // keeps the main loop's positions in registers at a separator.
  void finishStatement(int64_t p) {
    if (anyGate_) collapseClauses(p);
  }
  void collapseClauses(int64_t p);
  void collapseTables(int64_t readPos);
  int64_t* verbPos();
  // The constructor's and Reset's steps after the state is set to its start. Inline, as most
  // statements are short; the gates, which most statements leave closed, are opened out of line.
  void start(const Frame& f, SqlDigestFlags flags, bool nested, int level, bool tagsOnly);
  [[gnu::noinline]] void openGates();
  // Frees what held_ tells of.
  [[gnu::noinline, gnu::cold]] void release();
  // The trigger search, then openGates when a gate or a strip expression asks for it.
  [[gnu::noinline]] void startSteps();

  DigestCall& call_;
  const Settings& s_;
  union {
    std::vector<std::string_view> tableNames_;
  };
  Stack openStack_;
  Stack closeStack_;
  // The pass holds memory to free at its end: a stack's heap block, or tableNames_.
  bool held_ = false;
  // tableNames_ is built: only the clause machines use it, and the first gate a pass opens builds
  // it, so that a pass that opens none neither builds nor destroys it.
  bool tablesBuilt_ = false;
};

inline void Pass::start(const Frame& f, SqlDigestFlags flags, bool nested, int level, bool tagsOnly) {
  in_ = f.in;
  out_ = f.out;
  end_ = f.end;
  scanLen_ = f.scanLen;
  bufLen_ = f.bufLen;
  flags_ = flags;
  nested_ = nested;
  level_ = level;
  tagsOnly_ = tagsOnly;
  if (end_ <= 0) {
    empty_ = true;
    r_ = 0;
    return;
  }
  truncated_ = end_ < scanLen_;
  r_ = skipWhitespace(in_, end_);
  // Most statements are digested with no clause collapsing at all: every gate stays closed. Most
  // settings have no triggers and no strip expressions: one test for both.
  if (call_.cs.startSteps || has(kGateFlags)) startSteps();
}

// Copies the quoted name that opens at in[r] to out[w] in normalised form (the frame form of
// copyObjectName). Returns the new read and write positions.
struct NameCopy {
  int64_t readEnd;
  int64_t writeEnd;
};
struct NameTables {
  std::vector<std::string_view>* names;
  bool* expectTable;
  int64_t tablesEnd;
  bool gate;  // tablesGate or tablesRegexpGate
};
NameCopy copyObjectName(const Settings& s, uint8_t* in, uint8_t* out, int64_t r, int64_t w, int64_t limit,
                        int64_t bufLen, const NameTables* tables, bool inVersionComment, bool spareHex, bool backslash);

// s[0..len(p)) equals p under Unicode simple case folding (EqualFold), ASCII compared directly.
bool prefixMatches(const uint8_t* s, const std::string& p);

// Lower-cases src[0..n) into dst, writing at most n bytes; dst may overlap src when dst <= src.
// Returns the bytes written.
int64_t lowerSpan(const uint8_t* src, int64_t n, uint8_t* dst);

namespace group_detail {
template <class T>
inline T loadAt(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// Repeated groups are mostly short: compared in place rather than through a library call, the
// short ones as two overlapping words that together cover every byte.
inline bool sameBytes(const uint8_t* a, const uint8_t* b, int64_t n) {
  if (n >= 8) {
    if (n > 16) return std::memcmp(a, b, static_cast<size_t>(n)) == 0;
    return loadAt<uint64_t>(a) == loadAt<uint64_t>(b) && loadAt<uint64_t>(a + n - 8) == loadAt<uint64_t>(b + n - 8);
  }
  if (n >= 4) {
    return loadAt<uint32_t>(a) == loadAt<uint32_t>(b) && loadAt<uint32_t>(a + n - 4) == loadAt<uint32_t>(b + n - 4);
  }
  if (n >= 2) {
    return loadAt<uint16_t>(a) == loadAt<uint16_t>(b) && loadAt<uint16_t>(a + n - 2) == loadAt<uint16_t>(b + n - 2);
  }
  return n == 0 || a[0] == b[0];
}
}  // namespace group_detail

// Here rather than with the lists: the main loop calls it at every ")", and inline it keeps the
// loop's positions in registers.
inline int64_t Pass::groupClosed(const uint8_t* out, int64_t w) {
  const size_t i = closeStack_.size();
  if (i > 0 && !openStack_.empty()) {
    const int64_t* const closes = closeStack_.data();
    const int64_t e = closes[i - 1];
    // Most closes repeat nothing, and the newest two closes tell so: the newest is in the first
    // half of the digest, or differs from this one in its last two bytes (see removeRepeat), and
    // the scan would stop at the one before it or not reach it. Other closes are scanned, from
    // the newest unless it is already rejected.
    const auto n = static_cast<int64_t>(i);
    if (2 * e < w) {
      if (!closesAscending_) return removeRepeat<false>(out, w, n - 2);
    } else if (e + 1 < w &&
               group_detail::loadAt<uint16_t>(out + e - 2) == group_detail::loadAt<uint16_t>(out + w - 2)) {
      return scanRepeats(out, w, n - 1);
    } else if (i > 1 && openStack_.size() > 1 && !(closesAscending_ && 2 * closes[i - 2] < w)) {
      return scanRepeats(out, w, n - 2);
    }
    if (w < e) closesAscending_ = false;
  }
  closeStack_.push_back(w, held_);
  return w;
}

}  // namespace zr::core::digest
