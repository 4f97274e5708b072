#pragma once
// The PostgreSQL face of the digester, as the PostgreSQL decoder uses it. Both operations write the
// digest over the query's own bytes (see core/digest/digest.h).
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/digest/digest.h"
#include "core/digest/settings.h"

namespace zr::core::digest::pgsql {

using digest::DigestResult;
using digest::SqlDigestFlags;

// The two operations over one Settings.
class Digester {
 public:
  explicit Digester(std::shared_ptr<const Settings> settings) : settings_(std::move(settings)), call_(*settings_) {}

  // Digests with the fixed word pgsqlDigestFlags (pgsql, ansi_quotes, fold_dollar_params). Both
  // inline: a statement's digest is one call.
  DigestResult Digest(std::span<char> query, std::span<const std::string_view> delimiters = {}) const {
    return digest::Digest(*settings_, call_, query, digest::pgsqlDigestFlags, delimiters);
  }
  // Digests with flags plus pgsql and ansi_quotes, so that double-quoted names are names here too.
  DigestResult CustomDigest(std::span<char> query, SqlDigestFlags flags,
                            std::span<const std::string_view> delimiters = {}) const {
    return digest::Digest(*settings_, call_, query, flags | SqlDigestFlags::pgsql | SqlDigestFlags::ansi_quotes,
                          delimiters);
  }

  DigestResult Digest(std::string& query, std::span<const std::string_view> delimiters = {}) const {
    return Digest(std::span<char>(query.data(), query.size()), delimiters);
  }
  DigestResult CustomDigest(std::string& query, SqlDigestFlags flags,
                            std::span<const std::string_view> delimiters = {}) const {
    return CustomDigest(std::span<char>(query.data(), query.size()), flags, delimiters);
  }

  const Settings& settings() const { return *settings_; }
  const std::shared_ptr<const Settings>& shared() const { return settings_; }

 private:
  std::shared_ptr<const Settings> settings_;
  // Worked out once: the settings no longer change.
  digest::CallSettings call_;
};

// One installed digester for tools, benchmarks and tests, which digest without a decoder of their
// own settings (the agent hands its settings to its decoders instead); until one is installed it
// runs on default Settings. A digester once installed lives as long as the process, so a reader
// never holds a dangling one.
void Install(std::shared_ptr<const Settings> settings);
const Digester& Installed();

// The installed digester's operations.
inline DigestResult Digest(std::span<char> query, std::span<const std::string_view> delimiters = {}) {
  return Installed().Digest(query, delimiters);
}
inline DigestResult CustomDigest(std::span<char> query, SqlDigestFlags flags,
                                 std::span<const std::string_view> delimiters = {}) {
  return Installed().CustomDigest(query, flags, delimiters);
}
inline DigestResult Digest(std::string& query, std::span<const std::string_view> delimiters = {}) {
  return Installed().Digest(query, delimiters);
}
inline DigestResult CustomDigest(std::string& query, SqlDigestFlags flags,
                                 std::span<const std::string_view> delimiters = {}) {
  return Installed().CustomDigest(query, flags, delimiters);
}

}  // namespace zr::core::digest::pgsql
