#include "core/digest/digest.h"

#include <algorithm>
#include <cstring>

#include "core/digest/pass.h"
#include "core/digest/scan.h"

namespace zr::core::digest {

namespace {

bool isTrimmed(uint8_t c) { return c == ' ' || c == ';'; }

// The stopword cut: the digest ends right after the stopwords, tried in order, that occur
// earliest; each is searched in the whole digest.
int64_t stopwordCut(const std::vector<std::string>& stopwords, const uint8_t* d, int64_t n) {
  const std::string_view text(reinterpret_cast<const char*>(d), static_cast<size_t>(n));
  int64_t cut = n;
  for (const std::string& s : stopwords) {
    const size_t at = findText(text, s);
    if (at != std::string_view::npos && static_cast<int64_t>(at) < cut) cut = static_cast<int64_t>(at + s.size());
  }
  return cut;
}

bool hasEmptyStopword(const std::vector<std::string>& stopwords) {
  return std::any_of(stopwords.begin(), stopwords.end(), [](const std::string& s) { return s.empty(); });
}

// The tags-only passes over the statements after a ";" under truncate_multi_stmt, one after
// another; returns whether the first of them leaves a digest. Each pass's digest depends only on
// whether it wrote anything before its own ";" and, when it did not, on whether the next one
// leaves a digest (the ";..." it would then write survives unless an empty stopword cuts all).
bool restNonEmpty(DigestCall& call, Frame f, SqlDigestFlags flags, int level) {
  const bool emptyStop = hasEmptyStopword(call.settings.stopwords);
  int undecided = 0;
  bool decided = false;
  bool value = false;
  for (;;) {
    Pass p(call, f, flags, false, level, true);
    if (p.Empty()) break;
    const Pass::Outcome oc = p.Run();
    if (oc == Pass::Outcome::TagsSeparator) {
      if (!decided) {
        if (p.written() > 0) {
          decided = true;
          value = !emptyStop;
        } else {
          ++undecided;
        }
      }
      if (!p.tagsContinue()) break;
      f = p.tagsRest();
      flags = p.flagsInEffect();
      continue;
    }
    const PassResult pr = p.Finish(oc, false, nullptr);
    if (!decided) {
      decided = true;
      value = pr.len > 0 && (undecided == 0 || !emptyStop);
    }
    break;
  }
  return decided && value;
}

// to = v for a fresh to: a verb is short, and a short one goes into the string's own bytes as two
// overlapping words rather than through a library copy.
[[gnu::always_inline]] inline void assignVerb(std::string& to, std::string_view v) {
  const size_t n = v.size();
  if (n > 15) {
    to.assign(v);
    return;
  }
  to.resize_and_overwrite(n, [&](char* d, size_t) {
    const char* s = v.data();
    if (n >= 8) {
      std::memcpy(d, s, 8);
      std::memcpy(d + n - 8, s + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(d, s, 4);
      std::memcpy(d + n - 4, s + n - 4, 4);
    } else if (n >= 2) {
      std::memcpy(d, s, 2);
      std::memcpy(d + n - 2, s + n - 2, 2);
    } else if (n == 1) {
      d[0] = s[0];
    }
    return n;
  });
}

// to = GetVerb(digest), for a fresh to. A verb that one load measures is shorter than eight bytes
// in a digest of eight or more: it goes into the string's bytes as that one word.
[[gnu::always_inline]] inline void assignVerbOf(std::string& to, std::string_view digest) {
  if (digest.size() >= 8) {
    const int64_t j = shortVerb(reinterpret_cast<const uint8_t*>(digest.data()));
    if (j > 0) {
      to.resize_and_overwrite(8, [&](char* d, size_t) {
        std::memcpy(d, digest.data(), 8);
        return static_cast<size_t>(j);
      });
      return;
    }
  }
  assignVerb(to, GetVerb(digest));
}

// The main loop copies a plain word with no preserve expression to keep it as written, and with no
// INSERT column expression: that one is matched against the working text, bytes already read
// included, and the copy may overwrite those.
bool plainWordsUnder(const Settings& s) {
  return !s.preserveAllLiterals && s.preserveLiteralRegexp == nullptr && s.insertColumnsRegexp == nullptr;
}

}  // namespace

CallSettings::CallSettings(const Settings& s)
    : longerWords(plainWordsUnder(s) ? s.collapsiblePrefixStarts().firstBytes() : kEveryByte.data()),
      plainWords(plainWordsUnder(s)),
      stripRegexps(s.anyStripRegexp()),
      triggers(!s.flagTriggers().empty()),
      startSteps(stripRegexps || triggers),
      stopwords(!s.stopwords.empty()),
      tagDelimiters{s.tagDelimiters[0], s.tagDelimiters[1]} {}

void Pass::truncateMultiStatement() {
  if (w_ < end_ - 1 && restNonEmpty(call_, tagsRest(), flags_, level_)) {
    const int64_t room = std::min<int64_t>(4, end_ - w_);
    putText(std::string_view(";...", static_cast<size_t>(room)));
    truncated_ = true;
  }
  r_ = end_;
}

[[gnu::always_inline]] inline PassResult Pass::Finish(Outcome oc, bool nested, std::string* verb) {
  PassResult res;
  if (oc == Outcome::InsertReturn) {
    res.len = w_;
    if (verb != nullptr) assignVerbOf(*verb, outView(0, w_));
    res.consumed = end_ - 1;
    res.stopAll = true;
    res.listOpen = listOpen_;
    return res;
  }
  // Only the clause machines record a table list, and they run only while a gate is open.
  if (anyGate_) {
    if (tablesStart_ >= 1) collapseTables(r_);
    collapseClauses(end_);
  }
  // On a local: the loop would store the member at every byte trimmed. Nothing reads the member
  // after these steps.
  int64_t w = w_;
  while (w > 0 && isTrimmed(out_[w - 1])) --w;
  res.closedByParen = closedByParen_;
  res.stopAll = stopAll_;
  res.truncated = truncated_;
  if (nested) {
    res.len = w;
    res.consumed = r_ - 1;
    return res;
  }
  if (verb != nullptr) assignVerbOf(*verb, outView(0, w));
  res.len = call_.cs.stopwords ? stopwordCut(s_.stopwords, out_, w) : w;
  res.consumed = end_ - 1;
  return res;
}

namespace {

// The statements after the first one's separator, and the end-of-pass steps of all of them.
[[gnu::noinline]] PassResult laterStatements(DigestCall& call, Pass& first, bool nested, std::string* verb);

// runStatements, inline in Digest: most texts are one statement, whose call then costs no more
// than its pass. The top-level statements' verb goes to verb, a fresh string, straight from the
// digest; nested ones take none (nullptr).
[[gnu::always_inline]] inline PassResult statements(DigestCall& call, const Frame& f, SqlDigestFlags flags, bool nested,
                                                    int level, std::string* verb) {
  // Tested here rather than on the pass, which would set itself up first.
  if (f.end <= 0) return {};
  Pass first(call, f, flags, nested, level, false);
  const Pass::Outcome oc = first.Run();
  if (oc != Pass::Outcome::Separator) return first.Finish(oc, nested, verb);
  return laterStatements(call, first, nested, verb);
}

PassResult laterStatements(DigestCall& call, Pass& first, bool nested, std::string* verb) {
  Pass::Outcome oc;
  // Each later statement is a pass of its own whose digest follows in place; they run one after
  // another, and the end-of-pass steps of the earlier statements (trim, verb, stopword cut over
  // everything from their start) are applied afterwards, innermost first.
  // A statement that reached its ";" was read whole, whatever the length of the text after it.
  uint8_t* const base = first.out();
  bool truncated = false;
  const std::vector<std::string>& stopwords = call.settings.stopwords;
  const bool cutting = !stopwords.empty();
  std::vector<int64_t> starts;  // digest start of every statement, when stopwords cut
  if (cutting) starts.push_back(0);
  Frame next = first.rest();
  SqlDigestFlags nextFlags = first.flagsInEffect();
  const int64_t consumed = nested ? first.scanLen() - 1 : first.end() - 1;
  int64_t total = 0;
  int64_t openEnd = -1;  // where a digest ending in an open INSERT list ends
  // The later statements reuse the first one's pass.
  Pass& p = first;
  for (;;) {
    if (cutting) starts.push_back(next.out - base);
    p.Reset(next, nextFlags);
    if (p.Empty()) {
      total = next.out - base;
      break;
    }
    oc = p.Run();
    if (oc == Pass::Outcome::Separator) {
      next = p.rest();
      nextFlags = p.flagsInEffect();
      continue;
    }
    // Reset made it a top-level pass.
    const PassResult pr = p.Finish(oc, false, nullptr);
    truncated = truncated || pr.truncated;
    total = (p.out() - base) + pr.len;
    if (pr.listOpen) openEnd = total;
    break;
  }

  PassResult res;
  res.truncated = truncated;
  res.consumed = consumed;
  if (!cutting) {
    // Trims of consecutive statements compose into one trim of the whole.
    while (total > 0 && isTrimmed(base[total - 1])) --total;
    if (verb != nullptr)
      assignVerbOf(*verb, std::string_view(reinterpret_cast<const char*>(base), static_cast<size_t>(total)));
    res.len = total;
    res.listOpen = openEnd >= 0 && total == openEnd;
    return res;
  }
  // First occurrence of every stopword in the digest from the statement being finished on.
  const size_t levels = starts.size() - 1;  // the last statement finished itself
  std::vector<int64_t> occ(stopwords.size(), -1);
  const auto text = [&](int64_t from, int64_t to) {
    return std::string_view(reinterpret_cast<const char*>(base + from),
                            static_cast<size_t>(std::max<int64_t>(0, to - from)));
  };
  for (size_t s = 0; s < stopwords.size(); ++s) {
    const int64_t from = starts[levels];
    const size_t at = findText(text(from, total), stopwords[s]);
    if (at != std::string_view::npos && from + static_cast<int64_t>(at) <= total)
      occ[s] = from + static_cast<int64_t>(at);
  }
  for (size_t k = levels; k-- > 0;) {
    const int64_t from = starts[k];
    const int64_t nextFrom = starts[k + 1];
    while (total > from && isTrimmed(base[total - 1])) --total;
    if (k == 0 && verb != nullptr) assignVerbOf(*verb, text(0, total));
    for (size_t s = 0; s < stopwords.size(); ++s) {
      const auto len = static_cast<int64_t>(stopwords[s].size());
      if (occ[s] >= 0 && occ[s] + len > total) occ[s] = -1;
      // An occurrence that starts in this statement's part comes before any later one.
      const int64_t hi = std::min(total, nextFrom + len - 1);
      const size_t at = findText(text(from, hi), stopwords[s]);
      if (at != std::string_view::npos && from + static_cast<int64_t>(at) < nextFrom) {
        occ[s] = from + static_cast<int64_t>(at);
      }
    }
    if (k == 0 && nested) break;  // a subquery makes no stopword cut
    int64_t cut = total - from;
    for (size_t s = 0; s < stopwords.size(); ++s) {
      if (occ[s] >= 0 && occ[s] - from < cut) cut = occ[s] - from + static_cast<int64_t>(stopwords[s].size());
    }
    total = from + cut;
  }
  res.len = total;
  res.listOpen = openEnd >= 0 && total == openEnd;
  return res;
}

}  // namespace

PassResult runStatements(DigestCall& call, const Frame& f, SqlDigestFlags flags, bool nested, int level) {
  return statements(call, f, flags, nested, level, nullptr);
}

namespace {

// Both Digest entries, inline in each.
[[gnu::always_inline]] inline DigestResult digestWith(const Settings& settings, const CallSettings& cs,
                                                      std::span<char> query, SqlDigestFlags flags,
                                                      std::span<const std::string_view> delimiters) {
  const int64_t maxQueryLength = settings.maxQueryLength;
  DigestResult res;
  auto* b = reinterpret_cast<uint8_t*>(query.data());
  const auto len = static_cast<int64_t>(query.size());
  int64_t end = len, scanLen = len;
  if (!flags.Has(SqlDigestFlags::no_length_limits) && len > maxQueryLength) {
    end = maxQueryLength;
    // A word that crosses the limit may be read to its end.
    scanLen = std::min(len, maxQueryLength + 63);
  }
  const char* const tags = !delimiters.empty() && delimiters[0].size() == 2 ? delimiters[0].data() : cs.tagDelimiters;
  DigestCall call{settings, &res, cs, tags};
  const PassResult pr = statements(call, Frame{b, b, end, scanLen, len}, flags, false, 0, &res.verb);
  if (!res.comments.empty()) res.comments += "*/";
  int64_t dl = pr.len;
  res.truncated = pr.truncated;
  if (settings.maxDigestLength > 0 && dl > settings.maxDigestLength && !flags.Has(SqlDigestFlags::no_length_limits)) {
    dl = settings.maxDigestLength;
    res.truncated = true;
  }
  res.digest = std::string_view(query.data(), static_cast<size_t>(dl));
  if (pr.listOpen && dl == pr.len) {
    // The collapsed list's "...)" is longer than what is left of the text: the digest keeps its
    // closed shape in a buffer of this thread's instead.
    thread_local std::string longer;
    longer.assign(res.digest);
    longer += "...)";
    res.digest = longer;
  }
  return res;
}

}  // namespace

DigestResult Digest(const Settings& settings, std::span<char> query, SqlDigestFlags flags,
                    std::span<const std::string_view> delimiters) {
  return digestWith(settings, CallSettings(settings), query, flags, delimiters);
}

DigestResult Digest(const Settings& settings, const CallSettings& call, std::span<char> query, SqlDigestFlags flags,
                    std::span<const std::string_view> delimiters) {
  return digestWith(settings, call, query, flags, delimiters);
}

}  // namespace zr::core::digest
