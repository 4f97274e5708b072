#pragma once
// The query digester: normalises a statement text in place into its digest, verb and comment
// tags. Two texts that differ only in their literals give the same digest.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/flags.h"
#include "core/digest/settings.h"
#include "core/digest/tags.h"

namespace zr::core::digest {

struct DigestResult {
  // The first bytes of the caller's buffer: valid while the buffer is, and overwritten by its
  // reuse. The bytes after it are left-overs of the statement text. A digest longer than the
  // text (an INSERT list collapsed at the text's very end) is in a buffer of the calling
  // thread's instead, valid until that thread's next Digest call.
  std::string_view digest;
  std::string verb;
  std::vector<Tag> tags;
  // Under keep_comments only, which nothing in the agent sets.
  std::string comments;
  bool truncated = false;
};

// Digests query in place under settings and flags. A first delimiter text of exactly two bytes
// replaces the settings' tagDelimiters for this statement. The caller copies the text beforehand when it needs it
// afterwards. Allocates nothing for a statement without comment tags under the agent's defaults.
DigestResult Digest(const Settings& settings, std::span<char> query, SqlDigestFlags flags,
                    std::span<const std::string_view> delimiters = {});

// What a Digest call reads of its Settings before the text, worked out once by a caller whose
// Settings no longer changes (the PostgreSQL digester keeps one).
struct CallSettings {
  explicit CallSettings(const Settings& s);
  // The main loop's table of the first bytes of words that take the longer way, and whether words
  // are copied without a preserve expression (see Pass::Run).
  const uint8_t* longerWords;
  bool plainWords;
  bool stripRegexps;
  bool triggers;
  // triggers or stripRegexps: a pass's start tests the two as one.
  bool startSteps;
  bool stopwords;
  // The bytes of the settings' tagDelimiters: name from value, pair from pair.
  char tagDelimiters[2];
};

// Digest with what call tells of settings, which it was made from.
DigestResult Digest(const Settings& settings, const CallSettings& call, std::span<char> query, SqlDigestFlags flags,
                    std::span<const std::string_view> delimiters = {});

inline DigestResult Digest(const Settings& settings, std::string& query, SqlDigestFlags flags,
                           std::span<const std::string_view> delimiters = {}) {
  return Digest(settings, std::span<char>(query.data(), query.size()), flags, delimiters);
}

}  // namespace zr::core::digest
