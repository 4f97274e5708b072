#include "core/digest/pgsql/pgsql.h"

namespace zr::core::digest::pgsql {

DigestResult Digest(std::span<char> query, std::span<const std::string_view> delimiters) {
  return digest::Digest(query, digest::pgsqlDigestFlags, delimiters);
}

DigestResult CustomDigest(std::span<char> query, SqlDigestFlags flags, std::span<const std::string_view> delimiters) {
  return digest::Digest(query, flags | SqlDigestFlags::pgsql | SqlDigestFlags::ansi_quotes, delimiters);
}

}  // namespace zr::core::digest::pgsql
