/*
 * Reads a CommandComplete tag by splitting it into words at bytes up to 0x20 and lower-casing the
 * first word into the caller's buffer. The first word is classified by a switch on its packed
 * bytes, and the row count is parsed from the word that kind names. readCommandTag clears r first,
 * so every field reflects this tag only. The verb points into verbBuffer and the other words point
 * into tag, so both must outlive the reading.
 */
#include "agents/proto/pgsql/commandtag.h"

#include <charconv>

namespace zr::agents::proto::pgsql {

namespace {

// The first word of a tag lower-cased, its next two words as sent and the number of words, cut in
// one pass without allocation.
struct CommandTag {
  std::string_view verb;
  std::string_view w1, w2;
  // Words in the tag, 0 when it is empty or all blanks; w1 and w2 stay empty past the count.
  size_t count = 0;
  TagKind kind = TagKind::kOther;
};

// Up to seven bytes as one little-endian word with the length in its top byte, for a switch on
// the verb.
constexpr uint64_t packVerb(std::string_view v) {
  uint64_t k = uint64_t(v.size()) << 56;
  for (size_t i = 0; i < v.size(); ++i) k |= uint64_t(uint8_t(v[i])) << (8 * i);
  return k;
}

// Only verbs of at most seven bytes can match a case here.
TagKind tagKind(uint64_t packed) {
  switch (packed) {
    case packVerb("insert"): return TagKind::kInsert;
    case packVerb("update"):
    case packVerb("delete"):
    case packVerb("move"):
    case packVerb("fetch"):
    case packVerb("merge"): return TagKind::kRowsSecond;
    case packVerb("copy"): return TagKind::kCopy;
    case packVerb("select"): return TagKind::kSelect;
    default: return TagKind::kOther;
  }
}

void cutCommandTag(std::string_view s, CommandTag& t, TagVerbBuffer& buf) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
  while (i < n && (unsigned char)p[i] <= 0x20) ++i;
  if (i == n) return;
  const size_t b = i;
  while (i < n && (unsigned char)p[i] > 0x20) ++i;
  const size_t len = i - b;
  // Verbs over 32 bytes are lowered into longVerb, resized to fit, so r.verb stays valid only
  // until the buffer is reused.
  if (len > sizeof buf.lowered) buf.longVerb.resize(len);
  char* out = len > sizeof buf.lowered ? buf.longVerb.data() : buf.lowered;
  uint64_t packed = uint64_t(len) << 56;
  for (size_t k = 0; k < len; ++k) {
    const char ch = p[b + k];
    out[k] = ch >= 'A' && ch <= 'Z' ? char(ch + 32) : ch;
    // Only ASCII A to Z is lowered. An eighth byte would reach the length byte, which is why verbs
    // over seven bytes are set to kOther below.
    if (k < 7) packed |= uint64_t(uint8_t(out[k])) << (8 * k);
  }
  t.verb = std::string_view(out, len);
  t.kind = len <= 7 ? tagKind(packed) : TagKind::kOther;
  t.count = 1;
  for (;;) {
    while (i < n && (unsigned char)p[i] <= 0x20) ++i;
    if (i == n) return;
    const size_t wb = i;
    while (i < n && (unsigned char)p[i] > 0x20) ++i;
    // Only the second and third words are kept; later ones are counted and nothing more.
    if (t.count == 1) {
      t.w1 = std::string_view(p + wb, i - wb);
    } else if (t.count == 2) {
      t.w2 = std::string_view(p + wb, i - wb);
    }
    ++t.count;
  }
}

// The whole word must be digits: "1x" stops early, a sign is refused for an unsigned target, and
// anything above 2^64-1 is out of range.
bool parseRows(std::string_view w, uint64_t& v) {
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  return ec == std::errc() && p == w.data() + w.size() && !w.empty();
}

}  // namespace

void readCommandTag(std::string_view tag, TagReading& r, TagVerbBuffer& verbBuffer) {
  CommandTag t;
  cutCommandTag(tag, t, verbBuffer);
  r = TagReading{};
  r.verb = t.verb;
  r.kind = t.kind;
  r.words = t.count;
  // On a failed parse, rows is reset to 0 and the offending word is recorded.
  auto count = [&](std::string_view w) {
    if (!parseRows(w, r.rows)) {
      r.rows = 0;
      r.fault = TagFault::kNotACount;
      r.badWord = w;
    }
  };
  switch (t.kind) {
    case TagKind::kInsert:
      // INSERT's count is its third word after the oid, which is not checked, so "INSERT 0"
      // reports kMissing and "INSERT 0 5" gives 5 rows.
      if (t.count < 3) {
        r.fault = TagFault::kMissing;
      } else {
        count(t.w2);
      }
      break;
    case TagKind::kRowsSecond:
    case TagKind::kCopy:
    case TagKind::kSelect:
      // A one-word SELECT or COPY has no fault and rows 0. "UPDATE 1 2" reads 1 row with 3 words.
      if (t.count >= 2) count(t.w1);
      break;
    case TagKind::kOther: break;
  }
}

}  // namespace zr::agents::proto::pgsql
