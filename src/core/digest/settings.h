#pragma once
// The digester's settings: an immutable object made at start-up, and the tag lists beside it that
// change at run time.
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

// The first two bytes a word can start with and still begin one of the collapsible identifier
// prefixes, by position, so that most words skip the prefix comparisons with one test.
class PrefixStarts {
 public:
  PrefixStarts() = default;
  explicit PrefixStarts(const std::vector<std::string>& prefixes);
  // b1 is the byte after b0, or 0 when b0 is the last byte a token may start at (no prefix of
  // one byte or more can then match).
  bool May(uint8_t b0, uint8_t b1) const { return first_[b0] != 0 && (b0 >= 0x80 || second_[b1] != 0); }
  // The first half of May: false for most words, before their second byte is read.
  bool MayStart(uint8_t b0) const { return first_[b0] != 0; }
  // MayStart's table, for a loop that keeps it at hand.
  const uint8_t* firstBytes() const { return first_.data(); }

 private:
  // One byte per byte value rather than one bit: the test is then a single load.
  std::array<uint8_t, 256> first_ = {};
  std::array<uint8_t, 256> second_ = {};
};

// The comment-tag names a digest keeps: the one part of the digester's settings that changes at
// run time (the metrics loop denies the tags of a family that grew too large). Shared by every
// task that digests, hence the lock.
class TagLists {
 public:
  void SetDenylisted(const std::vector<std::string>& names);
  void SetAllowlisted(const std::vector<std::string>& names);
  void AddDenylisted(std::string_view name);
  // An allow list admits only its names; otherwise every name off the deny list.
  bool Admits(std::string_view name) const;
  std::optional<TagSet> Denylisted() const;
  std::optional<TagSet> Allowlisted() const;

 private:
  mutable platform::sync::BlockingMutex mu_;
  std::optional<TagSet> allowlisted_ GUARDED_BY(mu_);
  std::optional<TagSet> denylisted_ GUARDED_BY(mu_);
};

// The digester's settings. The configuration step builds one at start-up through the setters and
// hands it to the digester as a shared_ptr<const Settings>; from then on it is only read, by any
// number of tasks, without a lock. A default-built one is the digester before any option.
class Settings {
 public:
  Settings();

  int64_t maxQueryLength = kDefaultMaxQueryLength;
  // Cuts a finished digest when above 0; nothing in the agent sets it.
  int64_t maxDigestLength = -1;
  std::vector<std::string> stopwords;
  std::shared_ptr<const RE2> insertColumnsRegexp;
  std::shared_ptr<const RE2> selectColumnsRegexp;
  std::shared_ptr<const RE2> updateColumnsRegexp;
  std::shared_ptr<const RE2> tablesStripRegexp;
  std::shared_ptr<const RE2> whereStripRegexp;
  std::shared_ptr<const RE2> preserveLiteralRegexp;
  bool preserveAllLiterals = false;
  // Byte 0 separates a tag's name from its value, byte 1 one pair from the next.
  std::string tagDelimiters = "= ";
  // Copies of a Settings share it.
  std::shared_ptr<TagLists> tagLists;

  // Setters, in the order in which the driver calls them.
  void SetMaxDigestLen(int64_t n);
  void SetCollapsibleIdPrefix(const std::vector<std::string>& prefixes);
  void SetStopwords(const std::vector<std::string>& words) { stopwords = words; }
  // No verbs means "insert", "select" and "update".
  Status SetColumnStripRegexp(std::string_view expr, const std::vector<std::string>& verbs = {});
  Status SetTablesStripRegexp(std::string_view expr);
  Status SetWhereClauseStripRegexp(std::string_view expr);
  Status SetPreserveLiteralRegexp(std::string_view expr);
  void SetDigestFlagTriggers(SqlDigestFlags flags, const std::vector<std::string>& triggers);

  const std::vector<std::string>& collapsibleIdPrefixes() const { return collapsibleIdPrefixes_; }
  const PrefixStarts& collapsiblePrefixStarts() const { return collapsiblePrefixStarts_; }
  const std::vector<std::string>& flagTriggers() const { return flagTriggers_; }
  SqlDigestFlags triggerFlags() const { return triggerFlags_; }
  // Any of the column, table or WHERE regular expressions is set.
  bool anyStripRegexp() const {
    return insertColumnsRegexp || selectColumnsRegexp || updateColumnsRegexp || tablesStripRegexp || whereStripRegexp;
  }
  // The largest position p of s[0..n) such that the fold of s[p..n) holds a trigger, or -1. One
  // backward pass over the bytes, without folding them.
  int64_t lastTriggerStart(const uint8_t* s, int64_t n) const;

 private:
  // The triggers reversed, each with its failure table, for the backward search.
  struct ReversedTrigger {
    std::string text;
    std::vector<int> fail;
  };
  std::vector<std::string> collapsibleIdPrefixes_;
  PrefixStarts collapsiblePrefixStarts_;
  std::vector<std::string> flagTriggers_;
  std::vector<ReversedTrigger> reversedTriggers_;
  SqlDigestFlags triggerFlags_;
};

// Option storage of `tag-delimiters`; the configuration step copies it into its Settings.
extern delimitersFlag tagDelimiters;
extern const std::array<uint8_t, 256> triggerFoldTable;

// Folds blanks to one ' ' and ASCII capitals to small letters, in place; returns the new length.
size_t normalizeTriggerText(uint8_t* s, size_t n);

// Compiles expr with the digester's options; the error text is the library's own.
Result<std::unique_ptr<RE2>> CompileRegexp(std::string_view expr);

}  // namespace zr::core::digest
