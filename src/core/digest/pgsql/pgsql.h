#pragma once
// The PostgreSQL face of the digester, as the PostgreSQL decoder uses it. Both operations write the
// digest over the query's own bytes (see core/digest/digest.h).
#include <span>
#include <string>
#include <string_view>

#include "core/digest/digest.h"

namespace zr::core::digest::pgsql {

using digest::DigestResult;
using digest::SqlDigestFlags;

// Digests with the fixed word pgsqlDigestFlags (pgsql, ansi_quotes, fold_dollar_params).
DigestResult Digest(std::span<char> query, std::span<const std::string_view> delimiters = {});
// Digests with flags plus pgsql and ansi_quotes, so that double-quoted names are names here too.
DigestResult CustomDigest(std::span<char> query, SqlDigestFlags flags,
                          std::span<const std::string_view> delimiters = {});

inline DigestResult Digest(std::string& query, std::span<const std::string_view> delimiters = {}) {
  return Digest(std::span<char>(query.data(), query.size()), delimiters);
}
inline DigestResult CustomDigest(std::string& query, SqlDigestFlags flags,
                                 std::span<const std::string_view> delimiters = {}) {
  return CustomDigest(std::span<char>(query.data(), query.size()), flags, delimiters);
}

}  // namespace zr::core::digest::pgsql
