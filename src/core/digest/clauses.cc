// Clause machines that watch the words of a statement, and the rewrites at statement ends:
// column lists, table lists, WHERE conditions and CASE bodies.
#include <algorithm>
#include <string>

#include "core/digest/pass.h"
#include "core/digest/settings.h"

namespace zr::core::digest {

namespace {
// True when w equals one of words, by a linear search of the list.
bool oneOf(std::string_view w, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// The forms with a trailing blank replace a span that text still follows; the forms ending at ">"
// replace everything up to the end of the digest.
constexpr std::string_view kColumns = " <columns> ";
constexpr std::string_view kColumnsEnd = " <columns>";
constexpr std::string_view kConditions = " <conditions> ";
constexpr std::string_view kConditionsEnd = " <conditions>";
}  // namespace

// Returns the position field of the verb that machines last recorded (select or update), or null
// when none was, so collapseClauses can handle both verbs in one branch.
int64_t* Pass::verbPos() {
  switch (verbRef_) {
    case VerbRef::Select: return &selectPos_;
    case VerbRef::Update: return &updatePos_;
    case VerbRef::None: break;
  }
  return nullptr;
}

// Runs on each word as out_[wordStart, w_) once it has been written; every open gate advances its
// own small state machine. A position of -1 means not seen yet, and 0 means seen but given up,
// which stops that machine.
void Pass::machines(int64_t wordStart) {
  const std::string_view word = outView(wordStart, w_);
  // After "select", each "from" or "join" makes the next word a table name; the list begins at w_
  // after the first such keyword and ends at the start of the first later
  // where/limit/group/order/having.
  if ((tablesGate_ || tablesRegexpGate_) && tablesEnd_ == -1) {
    if (!selectSeen_) {
      if (word == "select") selectSeen_ = true;
    } else if (!expectTable_ && (word == "from" || word == "join")) {
      expectTable_ = true;
      if (tablesStart_ == -1) tablesStart_ = w_;
    } else if (expectTable_) {
      // Only views are kept here; collapseTables sorts and joins them later.
      tableNames_.push_back(word);
      tableNamesSize_ += static_cast<int64_t>(word.size());
      expectTable_ = false;
    } else if (tablesStart_ >= 1 && oneOf(word, {"where", "limit", "group", "order", "having"})) {
      tablesEnd_ = wordStart;
    }
  }
  // The conditions run from just after the first "where" to the start of a later clause word.
  if ((whereGate_ || whereRegexpGate_) && whereEnd_ == -1) {
    if (word == "where") {
      if (whereStart_ == -1) whereStart_ = w_;
    } else if (whereStart_ >= 1 && oneOf(word, {"limit", "group", "order", "having", "union", "intersect", "for",
                                                "lock", "except", "into", "fetch", "window", "offset", "procedure"})) {
      whereEnd_ = wordStart;
    }
  }
  // The first word decides: "select" starts the column list and turns off the insert and update
  // machines, while any other word except "explain" closes the select gates.
  if (selectPos_ != 0 && selectFromPos_ == -1 && (selectGate_ || selectRegexpGate_)) {
    if (selectPos_ == -1) {
      if (word == "select") {
        verbRef_ = VerbRef::Select;
        selectPos_ = w_;
        selectDepth_ = depth_;
        insertGate_ = insertRegexpGate_ = updateGate_ = updateRegexpGate_ = false;
      } else if (word == "explain") {
        insertGate_ = insertRegexpGate_ = updateGate_ = updateRegexpGate_ = false;
        explainSeen_ = true;
      } else if (!explainSeen_) {
        selectGate_ = selectRegexpGate_ = false;
      }
    } else if (word == "from" && depth_ == selectDepth_) {
      // A list under 12 bytes, such as " a, b " from "select a, b from" (6 bytes), is not worth
      // collapsing; 0 marks it as given up.
      if (wordStart - selectPos_ < 12) {
        selectPos_ = 0;
      } else {
        selectFromPos_ = wordStart;
      }
    }
  }
  // Only "set" at depth 0 moves the start past "set"; after that, only a "where" at that same
  // depth ends the list.
  if (updatePos_ != 0 && updateWherePos_ == -1 && (updateGate_ || updateRegexpGate_)) {
    if (updatePos_ == -1) {
      if (word == "update") {
        verbRef_ = VerbRef::Update;
        updatePos_ = w_;
        selectGate_ = selectRegexpGate_ = insertGate_ = insertRegexpGate_ = false;
      } else {
        updateGate_ = updateRegexpGate_ = false;
      }
    } else if (word == "set" && updateSetDepth_ == -1 && depth_ == 0) {
      updatePos_ = w_;
      updateSetDepth_ = 0;
    } else if (word == "where" && depth_ == updateSetDepth_) {
      if (wordStart - updatePos_ < 12) {
        updatePos_ = 0;
      } else {
        updateWherePos_ = wordStart;
      }
    }
  }
  if (insertGate_ || insertRegexpGate_) {
    if (insertPos_ == -1) {
      if (word == "insert" || word == "replace") {
        insertPos_ = w_;
        selectGate_ = selectRegexpGate_ = updateGate_ = updateRegexpGate_ = false;
      } else {
        insertGate_ = insertRegexpGate_ = false;
      }
    } else if (word == "set") {
      if (insertGate_ || matchesWorking(s_.insertColumnsRegexp.get())) {
        if (w_ + static_cast<int64_t>(kColumnsEnd.size()) <= scanLen_) putText(kColumnsEnd);
        r_ = end_;
      } else {
        insertGate_ = insertRegexpGate_ = false;
      }
    }
  }
  // Nested CASEs are counted; only the outermost one's start and depth are kept. When its END
  // closes it at that same depth, the body becomes "~end" (at caseStart_ 20, bytes 20..23 hold
  // "~end" and w_ becomes 24).
  if (caseGate_) {
    if (word == "case") {
      ++caseDepth_;
      if (caseStart_ == -1) {
        caseStart_ = w_;
        caseLevel_ = depth_;
      }
    } else if (word == "end" && caseDepth_ >= 1) {
      if (--caseDepth_ == 0 && depth_ == caseLevel_) {
        out_[caseStart_] = '~';
        std::memcpy(out_ + caseStart_ + 1, "end", 3);
        w_ = caseStart_ + 4;
        caseStart_ = caseLevel_ = -1;
      }
    }
  }
}

void Pass::collapseClauses(int64_t p) {
  // b is the count of bytes removed: for from 7 and to 40, b = 33 - 11 = 22, so w_ drops by 22.
  // Where positions shift by b only when whereStart_ is above b; otherwise whereStart_ 0 skips the
  // where collapse below.
  auto collapseSpan = [&](int64_t from, int64_t to) {
    // " <columns> " replaces from..to, the digest after it moves up.
    std::memcpy(out_ + from, kColumns.data(), kColumns.size());
    std::memmove(out_ + from + static_cast<int64_t>(kColumns.size()), out_ + to, static_cast<size_t>(w_ - to));
    const int64_t b = to - from - static_cast<int64_t>(kColumns.size());
    w_ -= b;
    if (whereStart_ > b) {
      whereStart_ -= b;
      whereEnd_ -= b;
    } else {
      whereStart_ = 0;
    }
  };
  // Most statements recorded no clause at all (no gate was open): nothing to collapse.
  if (selectPos_ > 0 || updatePos_ > 0 || caseStart_ > 0 || whereStart_ > 0) {
    // A table list collapsed before it, or a removed repeated group, can leave the recorded end
    // of the list behind the digest's end; such a list is not collapsed.
    if (selectPos_ > 0 && selectPos_ < selectFromPos_ && selectFromPos_ <= w_ &&
        (!selectRegexpGate_ || matchesDigest(s_.selectColumnsRegexp.get()))) {
      collapseSpan(selectPos_, selectFromPos_);
    } else if (updatePos_ > 0 && updatePos_ < updateWherePos_ && updateWherePos_ <= w_ &&
               (!updateRegexpGate_ || matchesDigest(s_.updateColumnsRegexp.get()))) {
      collapseSpan(updatePos_, updateWherePos_);
    } else if (const int64_t* v = verbPos();
               v != nullptr && *v > 0 && !closedByParen_ &&
               ((insertPos_ >= 1 && (insertGate_ || matchesDigest(s_.insertColumnsRegexp.get()))) ||
                (selectPos_ >= 1 && (selectGate_ || matchesDigest(s_.selectColumnsRegexp.get()))) ||
                (updatePos_ >= 1 && (updateGate_ || matchesDigest(s_.updateColumnsRegexp.get()))))) {
      // A list still open when the statement ends is cut at the verb: under 10 bytes it is
      // dropped, otherwise it becomes " <columns>". Setting whereStart_ to 0 skips the where
      // collapse.
      const int64_t at = *v;
      if (p - at < 10) {
        w_ = at;
      } else {
        std::memcpy(out_ + at, kColumnsEnd.data(), kColumnsEnd.size());
        w_ = at + static_cast<int64_t>(kColumnsEnd.size());
      }
      whereStart_ = 0;
    }
    // A CASE with no matching END leaves only "~" from its start.
    if (caseStart_ > 0 && caseStart_ <= p - 1) {
      out_[caseStart_] = '~';
      w_ = caseStart_ + 1;
    }
    if (whereStart_ > 0 && (!whereRegexpGate_ || matchesDigest(s_.whereStripRegexp.get()))) {
      // A closed span is replaced only when it is longer than " <conditions> " (14 bytes) and
      // still lies within w_.
      if (whereEnd_ > whereStart_) {
        if (whereEnd_ - whereStart_ > static_cast<int64_t>(kConditions.size()) && whereEnd_ <= w_) {
          std::memcpy(out_ + whereStart_, kConditions.data(), kConditions.size());
          std::memmove(out_ + whereStart_ + static_cast<int64_t>(kConditions.size()), out_ + whereEnd_,
                       static_cast<size_t>(w_ - whereEnd_));
          w_ += whereStart_ - whereEnd_ + static_cast<int64_t>(kConditions.size());
        }
      } else if ((closedByParen_ ? r_ - 1 : r_) - whereStart_ >= static_cast<int64_t>(kConditionsEnd.size())) {
        // A subquery's closing ")" is not part of its text: measured up to it, the collapsed
        // digest leaves room for the ")" the enclosing pass writes.
        std::memcpy(out_ + whereStart_, kConditionsEnd.data(), kConditionsEnd.size());
        w_ = whereStart_ + static_cast<int64_t>(kConditionsEnd.size());
      }
    }
  }
  // Every position goes back to -1 so the next statement starts with no clause recorded.
  selectPos_ = selectFromPos_ = updatePos_ = updateWherePos_ = insertPos_ = -1;
  whereStart_ = whereEnd_ = caseStart_ = caseLevel_ = -1;
  caseDepth_ = 0;
}

// Builds " <tables: a, b> " from the sorted names. "..." entries are not listed; they end the text
// with "...> " instead.
void Pass::collapseTables(int64_t readPos) {
  if (tablesRegexpGate_ && !matchesDigest(s_.tablesStripRegexp.get())) return;
  std::vector<std::string_view> names = tableNames_;
  std::sort(names.begin(), names.end());
  std::string text;
  // Room for the names, ", " after each one, and the 10-byte prefix.
  text.reserve(static_cast<size_t>(tableNamesSize_) + 2 * names.size() + 10);
  text = " <tables: ";
  bool sub = false;
  for (std::string_view n : names) {
    if (n == "...") {
      sub = true;
      continue;
    }
    text += n;
    text += ", ";
  }
  if (sub) {
    text += "...> ";
  } else if (text.size() > 10) {
    text[text.size() - 2] = '>';
  } else {
    text = " <tables> ";
  }
  const auto len = static_cast<int64_t>(text.size());
  // The new text goes in only when it is shorter than the span it replaces. A closed list moves
  // the tail up and shifts the where positions by the same delta; a list that ran to readPos is
  // cut there.
  if (tablesEnd_ > tablesStart_) {
    if (len < tablesEnd_ - tablesStart_ && tablesEnd_ <= w_) {
      std::memcpy(out_ + tablesStart_, text.data(), text.size());
      std::memmove(out_ + tablesStart_ + len, out_ + tablesEnd_, static_cast<size_t>(w_ - tablesEnd_));
      const int64_t delta = tablesEnd_ - tablesStart_ - len;
      w_ -= delta;
      if (whereStart_ >= 0) whereStart_ -= delta;
      if (whereEnd_ >= 0) whereEnd_ -= delta;
    }
  } else if (len < readPos - tablesStart_) {
    std::memcpy(out_ + tablesStart_, text.data(), text.size());
    w_ = tablesStart_ + len;
  }
}

}  // namespace zr::core::digest
