#pragma once
// Reading a CommandComplete tag: its verb, how many words it has and the row count it gives. The
// usual tags ("SELECT 1", "INSERT 0 1", "BEGIN", ...) are read by a short inline path that gives
// exactly what the general one gives and declines everything else.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zr::agents::proto::pgsql {

// What the answer's row count comes from.
enum class TagKind : uint8_t {
  kOther,
  kInsert,      // "INSERT oid rows"
  kRowsSecond,  // "UPDATE rows", "DELETE rows", "MOVE rows", "FETCH rows", "MERGE rows"
  kCopy,        // "COPY [rows]"
  kSelect,      // "SELECT [rows]"
};

// A count that did not parse: none, the tag ended before it, or its word is not a count.
enum class TagFault : uint8_t { kNone, kMissing, kNotACount };

// What a tag says. Words are split at bytes up to 0x20.
struct TagReading {
  std::string_view verb;  // the first word, lower-cased
  TagKind kind = TagKind::kOther;
  TagFault fault = TagFault::kNone;
  size_t words = 0;
  // The count the tag gives (0 when it gives none); SELECT and COPY of one word count the rows
  // sent instead.
  uint64_t rows = 0;
  std::string_view badWord;  // the word that is not a count
};

// Where the general reading keeps the lower-cased verb.
struct TagVerbBuffer {
  char lowered[32];
  std::string longVerb;  // a verb too long for lowered
};

// Any tag.
void readCommandTag(std::string_view tag, TagReading& r, TagVerbBuffer& verbBuffer);

namespace internal {
constexpr uint32_t word4(const char (&w)[5]) {
  return uint32_t(uint8_t(w[0])) | uint32_t(uint8_t(w[1])) << 8 | uint32_t(uint8_t(w[2])) << 16 |
         uint32_t(uint8_t(w[3])) << 24;
}
// Whether p[at, n) starts with the literal.
template <size_t N>
inline bool tagHas(const char* p, size_t n, size_t at, const char (&lit)[N]) {
  if (n < at + N - 1) return false;
  for (size_t i = 0; i + 1 < N; ++i)
    if (p[at + i] != lit[i]) return false;
  return true;
}
// The count of a usual tag, p[at, n): 1 to 19 digits and nothing more, as the tag's last word.
[[gnu::always_inline]] inline bool tagCount(const char* p, size_t n, size_t at, TagReading& r) {
  // Up to 19 digits cannot overflow.
  if (n == at || n - at > 19) return false;
  uint64_t x = 0;
  for (size_t i = at; i < n; ++i) {
    const unsigned d = unsigned(uint8_t(p[i])) - '0';
    if (d > 9) return false;
    x = x * 10 + d;
  }
  r.rows = x;
  r.words = r.kind == TagKind::kInsert ? 3 : 2;
  return true;
}
}  // namespace internal

// The usual tags, as servers send them: an upper-case verb of the list, one blank and 1 to 19
// digits for the counting verbs ("INSERT 0 " for INSERT), nothing more. False for any other tag;
// r is then to be read by readCommandTag.
[[gnu::always_inline]] inline bool readCommandTagQuick(std::string_view tag, TagReading& r) {
  using internal::tagHas;
  using internal::word4;
  using namespace std::string_view_literals;
  if constexpr (std::endian::native != std::endian::little) {
    return false;
  } else {
    const char* p = tag.data();
    const size_t n = tag.size();
    if (n < 4) return false;
    // The usual tag, "SELECT " and a count, by one compare of its first seven bytes.
    constexpr uint64_t kSelectBlank = uint64_t(word4("SELE")) | uint64_t(word4("CT  ") & 0xFFFFFF) << 32;
    uint64_t head = 0;
    if (n >= 8) __builtin_memcpy(&head, p, 8);
    if ((head & 0x00FFFFFFFFFFFFFF) == kSelectBlank) {
      r.verb = "select"sv, r.kind = TagKind::kSelect;
      return internal::tagCount(p, n, 7, r);
    }
    uint32_t w = 0;
    __builtin_memcpy(&w, p, 4);
    size_t at = 0;  // where the count starts
    switch (w) {
      case word4("SELE"):
        if (!tagHas(p, n, 4, "CT ")) return false;
        r.verb = "select"sv, r.kind = TagKind::kSelect, at = 7;
        break;
      case word4("UPDA"):
        if (!tagHas(p, n, 4, "TE ")) return false;
        r.verb = "update"sv, r.kind = TagKind::kRowsSecond, at = 7;
        break;
      case word4("DELE"):
        if (!tagHas(p, n, 4, "TE ")) return false;
        r.verb = "delete"sv, r.kind = TagKind::kRowsSecond, at = 7;
        break;
      case word4("INSE"):
        if (!tagHas(p, n, 4, "RT 0 ")) return false;
        r.verb = "insert"sv, r.kind = TagKind::kInsert, at = 9;
        break;
      case word4("FETC"):
        if (!tagHas(p, n, 4, "H ")) return false;
        r.verb = "fetch"sv, r.kind = TagKind::kRowsSecond, at = 6;
        break;
      case word4("MOVE"):
        if (!tagHas(p, n, 4, " ")) return false;
        r.verb = "move"sv, r.kind = TagKind::kRowsSecond, at = 5;
        break;
      case word4("MERG"):
        if (!tagHas(p, n, 4, "E ")) return false;
        r.verb = "merge"sv, r.kind = TagKind::kRowsSecond, at = 6;
        break;
      case word4("COPY"):
        if (!tagHas(p, n, 4, " ")) return false;
        r.verb = "copy"sv, r.kind = TagKind::kCopy, at = 5;
        break;
      case word4("BEGI"):
        if (n != 5 || p[4] != 'N') return false;
        r.verb = "begin"sv, r.words = 1;
        return true;
      case word4("COMM"):
        if (n != 6 || !tagHas(p, n, 4, "IT")) return false;
        r.verb = "commit"sv, r.words = 1;
        return true;
      case word4("ROLL"):
        if (n != 8 || !tagHas(p, n, 4, "BACK")) return false;
        r.verb = "rollback"sv, r.words = 1;
        return true;
      default: return false;
    }
    return internal::tagCount(p, n, at, r);
  }
}

}  // namespace zr::agents::proto::pgsql
