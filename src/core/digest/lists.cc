// What follows an opening "(" or "[": the INSERT column-list return, IN lists, VALUES and FIELD
// lists, ARRAY constructors, subqueries and plain groups (the removal of repeated groups is in
// pass.h).
#include <algorithm>

#include "core/digest/classes.h"
#include "core/digest/pass.h"
#include "core/digest/runs.h"
#include "core/digest/scan.h"
#include "core/digest/settings.h"

namespace zr::core::digest {

template <bool kOrdered>
int64_t Pass::removeRepeat(const uint8_t* out, int64_t w, int64_t from) {
  auto i = static_cast<int64_t>(closeStack_.size());
  const int64_t* const closes = closeStack_.data();
  // The open of the group after close k is opens[k + d]; a removed repeat takes as many of each
  // with it, so d stays.
  const int64_t* const opens = openStack_.data();
  const int64_t d = static_cast<int64_t>(openStack_.size()) - i;
  // Only the most recent closes are looked at, which keeps a text of many groups linear.
  const int64_t last = std::max<int64_t>({0, -d, i - kRepeatLookback});
  // The last two bytes of the group just closed: most candidates differ from it there, which
  // one compare tells before any other test. (A candidate of two bytes or more with its close
  // in the second half has e >= 2, so both of its own last two bytes are inside the digest.)
  uint16_t tail = w >= 2 ? group_detail::loadAt<uint16_t>(out + w - 2) : 0;
  const int64_t scanned = i;
  for (int64_t k = from; k >= last; --k) {
    const int64_t e = closes[k];
    // A repeat needs its close in the second half of the digest (w <= 2e). While the closes
    // are in ascending order every earlier one fails that too, so the scan can stop here.
    if (2 * e < w) {
      if (kOrdered) break;
      continue;
    }
    if (e + 1 < w && group_detail::loadAt<uint16_t>(out + e - 2) == tail && e < opens[k + d] &&
        group_detail::sameBytes(out + e, out + 2 * e - w, w - e)) {
      // The repeat goes, with the positions recorded after its start; those below k keep their
      // meaning, so the scan goes on there.
      w = e;
      i = k;
      tail = group_detail::loadAt<uint16_t>(out + w - 2);
    }
  }
  if (i > 0 && w < closes[i - 1]) closesAscending_ = false;
  if (i == scanned) {
    closeStack_.push_back(w, held_);
    return w;
  }
  // The stacks are cut once, after the scan; the close takes the room the removed repeat freed.
  openStack_.cut(static_cast<size_t>(i + d));
  closeStack_.cutAndPush(static_cast<size_t>(i), w);
  return w;
}
template int64_t Pass::removeRepeat<false>(const uint8_t* out, int64_t w, int64_t from);
template int64_t Pass::removeRepeat<true>(const uint8_t* out, int64_t w, int64_t from);

bool Pass::openParen() {
  if (insertPos_ >= 0 && (insertGate_ || (insertRegexpGate_ && matchesWorking(s_.insertColumnsRegexp.get())))) {
    if (w_ + 4 <= end_) {
      putText("...)");
    } else {
      listOpen_ = true;
    }
    return false;
  }
  auto before = [&](int64_t len) { return !isWordByte(out_[w_ - len - 1]); };
  if ((w_ >= 5 && endsWith("in(") && before(3)) || (w_ >= 6 && endsWith("in (") && before(4))) {
    inList();
    return true;
  }
  if ((w_ >= 7 && endsWith("value(") && before(6)) || (w_ >= 8 && endsWith("values(") && before(7)) ||
      (w_ >= 8 && endsWith("value (") && before(7)) || (w_ >= 9 && endsWith("values (") && before(8)) ||
      (w_ >= 7 && endsWith("field(")) || (w_ >= 8 && endsWith("field ("))) {
    valuesList();
    return true;
  }
  openStack_.push_back(w_, held_);
  r_ += skipWhitespace(in_ + r_, end_ - r_);
  ++depth_;
  return true;
}

int64_t Pass::parenParam(int64_t r) const {
  // "(" blanks "$" digits blanks ")" (or the end of the text), as a bound parameter in a list.
  int64_t j = r + 1;
  j += skipWhitespace(in_ + j, end_ - j);
  if (j >= end_ || in_[j] != '$') return 0;
  ++j;
  const int64_t d = skipDigitLiteral(in_ + j, end_ - j);
  if (d == 0) return 0;
  j += d;
  j += skipWhitespace(in_ + j, end_ - j);
  if (j >= end_) return j - r;
  if (in_[j] == ')') return j + 1 - r;
  return 0;
}

void Pass::inList() {
  openStack_.push_back(w_, held_);
  bool nothingDropped = true;
  const bool pg = has(SqlDigestFlags::pgsql);
  const bool ansi = has(SqlDigestFlags::ansi_quotes);
  // Locals: a store through out could alias the members, which would then be reloaded after
  // every byte. The members are set from them around each step that reads or moves them.
  uint8_t* const in = in_;
  uint8_t* const out = out_;
  const int64_t end = end_;
  int64_t r = r_, w = w_;
  while (r < end) {
    r += skipWhitespace(in + r, end - r);
    if (r >= end) break;
    const uint8_t b = in[r];
    // The commonest bytes of a list first: its commas and plain numbers (digits that no word
    // byte or "." follows, as skipNumberLiteral would measure them), and the ")" that ends it,
    // which none of the steps below takes.
    if (b == ',' || b == '?') {
      ++r;
      nothingDropped = false;
      continue;
    }
    if (isDigitByte(b)) {
      int64_t j = r + 1;
      while (j < end && isDigitByte(in[j])) ++j;
      if (j == end || !numberGoesOn(in[j])) {
        r = j;
        nothingDropped = false;
        continue;
      }
    }
    if (b == ')') break;
    if (b == '/' && r + 1 < end && in[r + 1] == '*') {
      r += skipDashStarComment(*s_.tagLists, in + r, end - r, call_.result->tags, call_.sepNameValue(), call_.sepPair(),
                               flags_, call_.result->comments, pg)
               .length;
      continue;
    }
    if (isCharByte(b)) {
      int64_t k = 0;
      while (r + k < end && isWordByte(in[r + k])) ++k;
      if (pg && k == 1 && (b == 'E' || b == 'e') && r + 1 < end && in[r + 1] == '\'') {
        // An escape string: its backslashes may escape quotes, so it is skipped as a whole.
        r += 1 + escapeString(r + 1);
        nothingDropped = false;
        continue;
      }
      if (nothingDropped && k == 6 && r + 6 < end && equalsLowerASCII(in + r, "select") && level_ < kMaxNesting) {
        r_ = r;
        w_ = w;
        const Frame f{in_ + r_, out_ + w_, end_ - r_, scanLen_ - r_, bufLen_ - r_};
        const PassResult nr = runStatements(call_, f, flags_, true, level_ + 1);
        truncated_ = truncated_ || nr.truncated;
        const int64_t readEnd = r_ + nr.consumed + 1;
        if (w_ + nr.len <= end_) {
          w_ += nr.len;
          // The ")" is written only over bytes already read.
          if (w_ < end_ && w_ < readEnd) {
            put(')');
            w_ = groupClosed(out_, w_);
          }
        }
        r_ = readEnd;
        if (nr.stopAll) {
          end_ = r_;
          stopAll_ = true;
        }
        // The subquery's ")" closed the list.
        return;
      }
      if (k == 4 && equalsLowerASCII(in + r, "null")) {
        r += 4;
        nothingDropped = false;
        continue;
      }
      std::memmove(out + w, in + r, static_cast<size_t>(k));
      const int64_t j = digestValue(out + w, k, true);
      if (j > 0 && out[w + j - 1] == '_') out[w + j - 1] = '?';
      w += j;
      r += k;
      r += skipWhitespace(in + r, end - r);
      if (r < end && in[r] == ',') {
        out[w++] = ',';
        ++r;
      }
      continue;
    }
    if (const int64_t n = skipNumberLiteral(in + r, end - r, out, w); n > 0) {
      r += n;
    } else if (b == '\'') {
      r += skipStringliteral(in + r, end - r, '\'', altQuote(), pg, !pg);
    } else if (b == '"' && !ansi) {
      r += skipStringliteral(in + r, end - r, '"', '\'', pg, !pg);
    } else if ((b == '`' && has(SqlDigestFlags::mysql)) || (b == '"' && ansi) ||
               (b == '[' && has(SqlDigestFlags::mssql))) {
      r_ = r;
      w_ = w;
      quotedName(false);
      r = r_;
      w = w_;
    } else if (isValueOperator(b)) {
      out[w++] = b;
      ++r;
    } else if (pg && b == '$' && r + 1 < end && isDigitByte(in[r + 1])) {
      r += 1 + skipDigitLiteral(in + r + 1, end - r - 1);
    } else if (int64_t pp = 0; pg && b == '(' && end - r >= 3 && (pp = parenParam(r)) > 0) {
      r += pp;
    } else {
      break;
    }
    nothingDropped = false;
  }
  if (!nothingDropped && w > 0 && out[w - 1] == '(' && w < end) out[w++] = '?';
  if (r < end && in[r] == ')') {
    ++r;
    out[w++] = ')';
    // The whole scan, without groupClosed's quick test: lists that repeat the one before them
    // are the case to keep cheap, and for them the test only adds.
    w = scanRepeats(out, w, static_cast<int64_t>(closeStack_.size()) - 1);
  }
  r_ = r;
  w_ = w;
}

void Pass::valuesList() {
  openStack_.push_back(w_, held_);
  const bool pg = has(SqlDigestFlags::pgsql);
  const bool ansi = has(SqlDigestFlags::ansi_quotes);
  // The read position stays in a register through the loop; nothing it calls reads r_.
  uint8_t* const in = in_;
  const int64_t end = end_;
  int64_t r = r_;
  int64_t n = 1;
  bool onlyBlanks = true;
  bool commaPending = false;
  while (r < end) {
    if (n > 0) {
      // Inside the parentheses most bytes are only stepped over, noting whether they are blank.
      bool plain = false;
      r += runs::valuesRun(in + r, end - r, plain);
      onlyBlanks = onlyBlanks && !plain;
      if (r >= end) break;
    }
    const uint8_t b = in[r];
    if (b == '\'' || (b == '"' && !ansi)) {
      if (b == '\'' && pg && r >= 1 && (in[r - 1] == 'E' || in[r - 1] == 'e') && (r < 2 || !isWordByte(in[r - 2]))) {
        r += escapeString(r);
      } else {
        r += b == '\'' ? skipStringliteral(in + r, end - r, '\'', altQuote(), pg, !pg)
                       : skipStringliteral(in + r, end - r, '"', '\'', pg, !pg);
      }
      onlyBlanks = false;
    } else if (b == '(') {
      ++n;
      commaPending = false;
      ++r;
    } else if (b == ')') {
      if (n == 0) break;
      ++r;
      --n;
    } else if (b == ',') {
      ++r;
      commaPending = n == 0;
    } else if (b == '/') {
      if (r + 2 < end && in[r + 1] == '*') {
        r += skipDashStarComment(*s_.tagLists, in + r, end - r, call_.result->tags, call_.sepNameValue(),
                                 call_.sepPair(), flags_, call_.result->comments, pg)
                 .length;
      } else {
        ++r;
      }
    } else if (n > 0) {
      if (!isWS(b)) onlyBlanks = false;
      ++r;
    } else if (isValueTerminator(b) || (b == '!' && r + 1 < end && in[r + 1] == '=')) {
      break;
    } else {
      ++r;
    }
  }
  r_ = r;
  if (w_ < end_ && !onlyBlanks) put('?');
  if (w_ < end_) {
    put(')');
    w_ = groupClosed(out_, w_);
  }
  if (w_ < end_ && commaPending && r_ < end_) put(',');
  if (w_ < end_ && r_ < end_ && r_ >= 1 && isWS(in_[r_ - 1])) put(' ');
}

void Pass::arrayList() {
  if (!((w_ >= 8 && endsWith("array[") && !isWordByte(out_[w_ - 7])) ||
        (w_ >= 9 && endsWith("array [") && !isWordByte(out_[w_ - 8])))) {
    return;
  }
  const bool pg = has(SqlDigestFlags::pgsql);
  int64_t depth = 1;
  bool digitSeen = false;
  while (r_ < end_ && depth > 0) {
    const uint8_t b = in_[r_];
    if (b == '\'') {
      // A quoted element is skipped whole, so a bracket inside it ends nothing and no text
      // after it can escape into the digest; its digits and "[" count as they would outside.
      const bool esc =
          pg && r_ >= 1 && (in_[r_ - 1] == 'E' || in_[r_ - 1] == 'e') && (r_ < 2 || !isWordByte(in_[r_ - 2]));
      const int64_t len = esc ? escapeString(r_) : skipStringliteral(in_ + r_, end_ - r_, '\'', 0, pg, !pg);
      for (int64_t i = 1; i < len && !digitSeen; ++i) digitSeen = isDigitByte(in_[r_ + i]) || in_[r_ + i] == '[';
      r_ += len;
      continue;
    }
    if (isDigitByte(b)) {
      digitSeen = true;
    } else if (b == '[') {
      ++depth;
      digitSeen = true;
    } else if (b == ']') {
      if (--depth == 0) break;
    }
    ++r_;
  }
  if (digitSeen) put('?');
  if (r_ < end_) {
    ++r_;
    put(']');
  }
}

void Pass::subquery(int64_t wordStart) {
  w_ = wordStart;
  r_ -= 6;
  std::memcpy(in_ + r_, "select", 6);
  const Frame f{in_ + r_, out_ + w_, end_ - r_, scanLen_ - r_, bufLen_ - r_};
  const PassResult nr = runStatements(call_, f, flags_, true, level_ + 1);
  truncated_ = truncated_ || nr.truncated;
  if ((tablesGate_ || tablesRegexpGate_) && expectTable_) {
    tableNames_.emplace_back("...");
    expectTable_ = false;
  }
  const int64_t readEnd = r_ + nr.consumed + 1;
  if (w_ + nr.len <= end_) {
    w_ += nr.len;
    // The ")" is written only over bytes already read.
    if (w_ < end_ && nr.closedByParen && w_ < readEnd) {
      put(')');
      --depth_;
      w_ = groupClosed(out_, w_);
    }
  } else if (w_ <= end_) {
    // Cut after the last blank within the room left, so no partial word remains.
    const int64_t room = std::min(nr.len, end_ - w_ + 1);
    for (int64_t i = room - 1; i >= 0; --i) {
      if (out_[w_ + i] == ' ') {
        w_ += i + 1;
        break;
      }
    }
  }
  r_ = readEnd;
  if (nr.stopAll) {
    end_ = r_;
    stopAll_ = true;
  }
}

}  // namespace zr::core::digest
