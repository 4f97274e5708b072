#pragma once
// Process-wide settings of the digester. The driver writes them once at start-up, before the first
// statement is digested; afterwards they are only read, without a lock. The two tag sets are the
// exception: they are read and written under tagListLock, and the deny list grows at run time.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <re2/re2.h>

#include "core/digest/flags.h"
#include "platform/error.h"
#include "platform/strings/strings.h"
#include "platform/sync/lock.h"

namespace zr::core::digest {

using TagSet = platform::strings::StringSet;

inline constexpr int64_t kDefaultMaxQueryLength = 2147483583;  // 0x7FFFFFBF
// The identifier prefixes the driver offers as the default of its option.
inline constexpr std::array<std::string_view, 2> DefaultCollapsibleIdPrefixes = {"temp_", "tmp_"};
// The flag word of the facade's Digest: pgsql, ansi_quotes, fold_dollar_params.
inline constexpr uint32_t pgsqlDigestFlags = 0x4014;

extern int64_t maxQueryLength;
// Cuts a finished digest when above 0; nothing in the agent writes it.
extern int64_t maxDigestLength;
extern std::vector<std::string> collapsibleIdPrefixes;

// The first two bytes a word can start with and still begin one of the collapsible identifier
// prefixes: one bit per byte and position, so that most words skip the prefix comparisons with
// one test.
class PrefixStarts {
 public:
  PrefixStarts() = default;
  explicit PrefixStarts(const std::vector<std::string>& prefixes);
  // b1 is the byte after b0, or 0 when b0 is the last byte a token may start at (no prefix of
  // one byte or more can then match).
  bool May(uint8_t b0, uint8_t b1) const { return has(first_, b0) && (b0 >= 0x80 || has(second_, b1)); }

 private:
  static bool has(const uint64_t (&bits)[4], uint8_t b) { return ((bits[b >> 6] >> (b & 63)) & 1) != 0; }
  uint64_t first_[4] = {};
  uint64_t second_[4] = {};
};
// Of collapsibleIdPrefixes, kept by SetCollapsibleIdPrefix.
extern PrefixStarts collapsiblePrefixStarts;
extern std::vector<std::string> stopwords;
extern std::vector<std::string> flagTriggers;
extern SqlDigestFlags triggerFlags;
extern std::unique_ptr<RE2> insertColumnsRegexp;
extern std::unique_ptr<RE2> selectColumnsRegexp;
extern std::unique_ptr<RE2> updateColumnsRegexp;
extern std::unique_ptr<RE2> tablesStripRegexp;
extern std::unique_ptr<RE2> whereStripRegexp;
extern std::unique_ptr<RE2> preserveLiteralRegexp;
extern bool preserveAllLiterals;
extern platform::sync::BlockingMutex tagListLock;
extern std::optional<TagSet> allowlistedTags GUARDED_BY(tagListLock);
extern std::optional<TagSet> denylistedTags GUARDED_BY(tagListLock);
extern delimitersFlag tagDelimiters;
extern const std::array<uint8_t, 256> triggerFoldTable;

// Setters, in the order in which the driver calls them.
void SetMaxDigestLen(int64_t n);
void SetCollapsibleIdPrefix(const std::vector<std::string>& prefixes);
void SetStopwords(const std::vector<std::string>& words);
void SetDenylistedTags(const std::vector<std::string>& names);
void SetAllowlistedTags(const std::vector<std::string>& names);
void AddDenylistedTag(std::string_view name);
// No verbs means "insert", "select" and "update".
Status SetColumnStripRegexp(std::string_view expr, const std::vector<std::string>& verbs = {});
Status SetTablesStripRegexp(std::string_view expr);
Status SetWhereClauseStripRegexp(std::string_view expr);
Status SetPreserveLiteralRegexp(std::string_view expr);
void SetDigestFlagTriggers(SqlDigestFlags flags, const std::vector<std::string>& triggers);

// Folds blanks to one ' ' and ASCII capitals to small letters, in place; returns the new length.
size_t normalizeTriggerText(uint8_t* s, size_t n);

// Compiles expr with the digester's options; the error text is the library's own.
Result<std::unique_ptr<RE2>> CompileRegexp(std::string_view expr);

// The largest position p of s[0..n) such that the fold of s[p..n) holds a trigger, or -1. One
// backward pass over the bytes, without folding them.
int64_t lastTriggerStart(const uint8_t* s, int64_t n);

}  // namespace zr::core::digest
