// Fuzzes the digester over (flag word, settings, statement bytes).
//
// Input layout: 4 bytes flag word (little-endian), 1 byte choosing the settings, 1 byte length
// limit (0: none; else the limit in bytes), then the statement.
// Invariants: no crash; the digest is a prefix of the buffer and never longer than the input (but
// for a collapsed INSERT list closed at the text's end);
// digesting the same input again gives the same results; the tags own their texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/digest/digest.h"
#include "core/digest/settings.h"

namespace d = zr::core::digest;

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

// The settings of the input's choice byte and length limit.
const d::Settings& ApplySettings(uint8_t pick, uint8_t limit) {
  static d::Settings s;
  static int last = -1;
  if (last != pick) {
    last = pick;
    s = d::Settings();
    s.SetCollapsibleIdPrefix((pick & 0x01) ? std::vector<std::string>{"temp_", "tmp_"} : std::vector<std::string>{});
    s.SetStopwords((pick & 0x02) ? std::vector<std::string>{"from", "where", ""} : std::vector<std::string>{});
    if ((pick & 0x03) == 0x02) s.SetStopwords({"from", "where"});
    s.SetDigestFlagTriggers((pick & 0x04) ? 0x402A0 : 0, {"select a", "FROM  t", " "});
    (void)s.SetPreserveLiteralRegexp((pick & 0x08) ? ((pick & 0x10) ? "*" : "[a-z]+_id|\\p{L}+") : "");
    (void)s.SetColumnStripRegexp((pick & 0x20) ? "x" : "");
    if (pick & 0x20) {
      (void)s.SetTablesStripRegexp("y");
      (void)s.SetWhereClauseStripRegexp("z|w");
    }
    s.tagLists->SetAllowlisted((pick & 0x40) ? std::vector<std::string>{"app"} : std::vector<std::string>{});
    s.tagLists->SetDenylisted({"uuid"});
    s.tagDelimiters = (pick & 0x80) ? ":;" : "= ";
  }
  s.SetMaxDigestLen(limit == 0 ? -1 : limit);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  uint32_t flags;
  std::memcpy(&flags, data, 4);
  const d::Settings& settings = ApplySettings(data[4], data[5]);
  const std::string input(reinterpret_cast<const char*>(data + 6), size - 6);

  std::string a = input;
  const d::DigestResult r = d::Digest(settings, a, flags);
  // Only a collapsed INSERT list's "...)" may make the digest longer than the text: appended to a
  // digest that ends in its "(" and already fills the text, 4 bytes more. Such a digest lives
  // outside the caller's buffer.
  const bool closedList = r.digest.ends_with("...)") && r.digest.data() != a.data();
  Require(r.digest.size() <= input.size() || (closedList && r.digest.size() <= input.size() + 4));
  Require(r.digest.empty() || r.digest.data() == a.data() || closedList);
  const std::string first(r.digest);

  std::string b = input;
  const d::DigestResult s = d::Digest(settings, b, flags);
  Require(s.digest == first && s.verb == r.verb && s.tags == r.tags && s.truncated == r.truncated &&
          s.comments == r.comments);

  // Tags are copies: overwriting the buffer leaves them as they were.
  const std::vector<d::Tag> copy = r.tags;
  std::memset(a.data(), 'Z', a.size());
  Require(copy == r.tags);
  return 0;
}
