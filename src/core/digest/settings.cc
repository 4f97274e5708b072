/*
 * Digest settings and their setters: a length clamp, byte tables for collapsible identifier
 * prefixes, and RE2 regexps for column, table, where-clause and literal handling. Tag allow and
 * deny lists are guarded by a mutex. Trigger texts are folded by normalizeTriggerText and stored
 * reversed with a KMP failure table. This lets lastTriggerStart scan a digest backward with the
 * same folding and report where the last trigger starts. Until SetDigestFlagTriggers keeps a
 * trigger, lastTriggerStart returns -1.
 */
#include "core/digest/settings.h"

#include <algorithm>
#include <utility>

#include "core/digest/classes.h"

namespace zr::core::digest {

delimitersFlag tagDelimiters;

namespace {
// Blanks map to ' ' and ASCII capitals to small letters; every other byte maps to itself, so
// non-ASCII letters are not folded.
constexpr std::array<uint8_t, 256> MakeFoldTable() {
  std::array<uint8_t, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    if (kWS[b]) {
      t[b] = ' ';
    } else if (b >= 'A' && b <= 'Z') {
      t[b] = static_cast<uint8_t>(b + 32);
    } else {
      t[b] = static_cast<uint8_t>(b);
    }
  }
  return t;
}

template <class R>
R Reverse(const std::string& t) {
  // Builds the reversed text and its KMP failure table, where fail[i] is the length of the longest
  // proper prefix of text[0..i] that is also its suffix. For "abab", reversed to "baba", fail is
  // 0, 0, 1, 2.
  R r{std::string(t.rbegin(), t.rend()), std::vector<int>(t.size(), 0)};
  for (size_t i = 1, k = 0; i < r.text.size(); ++i) {
    while (k > 0 && r.text[i] != r.text[k]) k = static_cast<size_t>(r.fail[k - 1]);
    if (r.text[i] == r.text[k]) ++k;
    r.fail[i] = static_cast<int>(k);
  }
  return r;
}

// Empty names are dropped, so a list holding only empty names yields an empty set.
TagSet BuildTagSet(const std::vector<std::string>& names) {
  TagSet set;
  for (const auto& n : names) {
    if (!n.empty()) set.insert(n);
  }
  return set;
}
}  // namespace

// Shared by normalizeTriggerText and lastTriggerStart, so triggers and digests fold alike.
const std::array<uint8_t, 256> triggerFoldTable = MakeFoldTable();

Settings::Settings() : tagLists(std::make_shared<TagLists>()) {}

void Settings::SetMaxDigestLen(int64_t n) {
  // Negative or too-large values fall back to the default: -1 and anything above
  // kDefaultMaxQueryLength both give kDefaultMaxQueryLength.
  maxQueryLength = (n < 0 || n > kDefaultMaxQueryLength) ? kDefaultMaxQueryLength : n;
}

PrefixStarts::PrefixStarts(const std::vector<std::string>& prefixes) {
  using Bytes = std::array<uint8_t, 256>;
  const auto all = [](Bytes& bytes) { bytes.fill(1); };
  // An ASCII byte and its other case; a byte from 0x80 up starts (or continues) a rune that may
  // fold to an ASCII letter, so those are all set.
  const auto letter = [](Bytes& bytes, unsigned b) {
    bytes[b] = 1;
    if (isHighCharByte(static_cast<uint8_t>(b))) bytes[b + 32] = 1;
    if (isLowCharByte(static_cast<uint8_t>(b))) bytes[b - 32] = 1;
    for (unsigned h = 0x80; h < 256; ++h) bytes[h] = 1;
  };
  for (const std::string& p : prefixes) {
    const auto f = p.empty() ? 0x80u : static_cast<unsigned>(static_cast<uint8_t>(p[0]));
    if (f >= 0x80) {
      // An empty prefix, or one whose first rune may fold to an ASCII letter: every byte.
      all(first_);
      all(second_);
      // Both tables are full, so the remaining prefixes could add nothing.
      return;
    }
    letter(first_, f);
    const auto s = p.size() < 2 ? 0x80u : static_cast<unsigned>(static_cast<uint8_t>(p[1]));
    // A one-byte prefix, or a non-ASCII second byte, lets any byte follow the first.
    if (s >= 0x80) {
      all(second_);
    } else {
      letter(second_, s);
    }
  }
}

void Settings::SetCollapsibleIdPrefix(const std::vector<std::string>& prefixes) {
  collapsibleIdPrefixes_ = prefixes;
  // Rebuilding the tables along with the list keeps them in step with collapsibleIdPrefixes_.
  collapsiblePrefixStarts_ = PrefixStarts(prefixes);
}

void TagLists::SetDenylisted(const std::vector<std::string>& names) {
  // The set is built before the lock is taken; an empty result leaves no denylist at all rather
  // than an empty one.
  TagSet set = BuildTagSet(names);
  platform::sync::MutexLock lock(mu_);
  denylisted_.reset();
  if (!set.empty()) denylisted_ = std::move(set);
}

void TagLists::SetAllowlisted(const std::vector<std::string>& names) {
  TagSet set = BuildTagSet(names);
  platform::sync::MutexLock lock(mu_);
  allowlisted_.reset();
  if (!set.empty()) allowlisted_ = std::move(set);
}

void TagLists::AddDenylisted(std::string_view name) {
  if (name.empty()) return;
  platform::sync::MutexLock lock(mu_);
  // The first added name creates the denylist.
  if (!denylisted_) denylisted_.emplace();
  denylisted_->emplace(name);
}

bool TagLists::Admits(std::string_view name) const {
  platform::sync::MutexLock lock(mu_);
  // An allowlist, when present, decides alone; otherwise a name passes unless the denylist holds
  // it, so with neither list every name passes.
  return allowlisted_ ? allowlisted_->contains(name) : !(denylisted_ && denylisted_->contains(name));
}

std::optional<TagSet> TagLists::Denylisted() const {
  platform::sync::MutexLock lock(mu_);
  // The copy is taken under the lock; later changes do not reach it.
  return denylisted_;
}

std::optional<TagSet> TagLists::Allowlisted() const {
  platform::sync::MutexLock lock(mu_);
  return allowlisted_;
}

Result<std::unique_ptr<RE2>> CompileRegexp(std::string_view expr) {
  RE2::Options opts;
  // Errors come back through the result, not through RE2's log.
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(re2::StringPiece(expr.data(), expr.size()), opts);
  if (!re->ok()) return Err(re->error());
  return re;
}

Status Settings::SetColumnStripRegexp(std::string_view expr, const std::vector<std::string>& verbs) {
  static const std::vector<std::string> kAll = {"insert", "select", "update"};
  // An empty verb list applies the expression to all three supported verbs.
  for (const std::string& verb : verbs.empty() ? kAll : verbs) {
    std::shared_ptr<const RE2>* slot = verb == "insert"   ? &insertColumnsRegexp
                                       : verb == "select" ? &selectColumnsRegexp
                                       : verb == "update" ? &updateColumnsRegexp
                                                          : nullptr;
    // Verbs handled before an unsupported one keep their new setting.
    if (slot == nullptr) return Err("unsupported verb: " + verb);
    if (expr.empty()) {
      slot->reset();
      continue;
    }
    auto re = CompileRegexp(expr);
    if (!re) {
      // A bad expression clears the slot rather than keeping the old regexp.
      slot->reset();
      return Err(re.error());
    }
    *slot = std::move(*re);
  }
  return {};
}

namespace {
Status SetGate(std::shared_ptr<const RE2>& slot, std::string_view expr) {
  auto re = CompileRegexp(expr);
  // On a compile error the slot keeps its previous regexp.
  if (!re) return Err(re.error());
  slot = std::move(*re);
  return {};
}
}  // namespace

Status Settings::SetTablesStripRegexp(std::string_view expr) { return SetGate(tablesStripRegexp, expr); }

Status Settings::SetWhereClauseStripRegexp(std::string_view expr) { return SetGate(whereStripRegexp, expr); }

Status Settings::SetPreserveLiteralRegexp(std::string_view expr) {
  // The old regexp is dropped first, so an empty or failing expression leaves none, and "*" needs
  // no regexp at all.
  preserveLiteralRegexp.reset();
  preserveAllLiterals = expr == "*";
  if (expr.empty() || expr == "*") return {};
  auto re = CompileRegexp(expr);
  if (!re) return Err(re.error());
  preserveLiteralRegexp = std::move(*re);
  return {};
}

void Settings::SetDigestFlagTriggers(SqlDigestFlags flags, const std::vector<std::string>& triggers) {
  flagTriggers_.clear();
  reversedTriggers_.clear();
  triggerFlags_ = 0;
  // Every call starts from no triggers; empty triggers or zero flags leave it that way.
  if (triggers.empty() || flags == 0) return;
  for (const std::string& t : triggers) {
    std::string folded = t;
    folded.resize(normalizeTriggerText(reinterpret_cast<uint8_t*>(folded.data()), folded.size()));
    if (!folded.empty()) flagTriggers_.push_back(std::move(folded));
  }
  if (flagTriggers_.empty()) return;
  for (const auto& t : flagTriggers_) reversedTriggers_.push_back(Reverse<ReversedTrigger>(t));
  // Flags are set only when at least one trigger survived folding.
  triggerFlags_ = flags;
}

size_t normalizeTriggerText(uint8_t* s, size_t n) {
  // Folds in place and keeps one ' ' per blank run, which works because j never passes i. "A\t\tB"
  // becomes "a b", of length 3.
  size_t j = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t f = triggerFoldTable[s[i]];
    if (f == ' ' && j > 0 && s[j - 1] == ' ') continue;
    s[j++] = f;
  }
  return j;
}

int64_t Settings::lastTriggerStart(const uint8_t* s, int64_t n) const {
  const size_t count = reversedTriggers_.size();
  if (count == 0) return -1;
  // Up to 32 triggers keep their matcher states on the stack; more use a heap vector.
  constexpr size_t kInline = 32;
  int inlineStates[kInline] = {};
  std::vector<int> heapStates;
  int* states = inlineStates;
  if (count > kInline) {
    heapStates.assign(count, 0);
    states = heapStates.data();
  }
  bool prevBlank = false;
  // Walks backward with the same folding, skipping each blank that follows another in this walk,
  // and feeds every byte to each reversed trigger's matcher.
  for (int64_t x = n - 1; x >= 0; --x) {
    const uint8_t f = triggerFoldTable[s[x]];
    if (f == ' ') {
      if (prevBlank) continue;
      prevBlank = true;
    } else {
      prevBlank = false;
    }
    for (size_t t = 0; t < count; ++t) {
      const ReversedTrigger& r = reversedTriggers_[t];
      int k = states[t];
      while (k > 0 && static_cast<uint8_t>(r.text[static_cast<size_t>(k)]) != f) k = r.fail[static_cast<size_t>(k) - 1];
      if (static_cast<uint8_t>(r.text[static_cast<size_t>(k)]) == f) ++k;
      // The whole reversed trigger has matched, so x is where this occurrence begins, and the
      // first found going backward is the last in s. For trigger "ab" in "xab", x = 2 sets k to 1,
      // and x = 1 reaches 2 and returns 1.
      if (static_cast<size_t>(k) == r.text.size()) return x;
      states[t] = k;
    }
  }
  return -1;
}

}  // namespace zr::core::digest
