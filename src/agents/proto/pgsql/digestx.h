#pragma once
// The decoder's one door to the digester's PostgreSQL facade.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/proto/query/query.h"
#include "core/digest/pgsql/pgsql.h"

namespace zr::agents::proto::pgsql {

// The digester's own result, handed on as it comes: its digest aliases the digested buffer.
using StatementDigest = core::digest::DigestResult;

// Digests a statement in place with the decoder's statement flags (CustomDigest of the facade).
inline StatementDigest digestStatement(const core::digest::pgsql::Digester& d, std::span<uint8_t> buf, uint32_t flags) {
  return d.CustomDigest(std::span<char>(reinterpret_cast<char*>(buf.data()), buf.size()),
                        core::digest::SqlDigestFlags(flags));
}
// Digests a copy of text made in a buffer of the calling task: the digest aliases that buffer
// until the task's next call.
StatementDigest digestStatementText(const core::digest::pgsql::Digester& d, std::string_view text, uint32_t flags);
struct Decoder;

// What a statement text digests to, as the digest cache of a decoding task keeps it: busy
// connections send the same few texts over and over (drivers parse the unnamed statement anew for
// every execution), and a digest costs far more than a lookup.
struct KnownDigest {
  std::string text;
  uint64_t queryId = 0;  // queryIdOf(digest)
  std::string verb;
  std::string digest;
  bool truncated = false;
  // Whether the password search finds the text may hold one; searched on first use.
  bool mayHoldPassword();

  // Whose digest it is: the decoder's id and the statement flags.
  uint64_t decoder = 0;
  uint32_t flags = 0;
  int8_t sensitive = -1;  // -1: not searched yet
};
// The digest of text by the decoder's digester with flags, from the task's cache or, with make, made
// and kept there. nullptr, and nothing made, for a text the cache does not take: an empty or long
// one, or one with a "/*" that may open a comment, whose tags the run-time tag lists decide. Valid
// until the task's next call.
KnownDigest* knownDigest(const Decoder& dec, std::string_view text, uint32_t flags, bool make = true);

// Digests a fixed-form text with the facade's own flags (its Digest).
StatementDigest digestFixed(const core::digest::pgsql::Digester& d, std::span<uint8_t> buf);

}  // namespace zr::agents::proto::pgsql
