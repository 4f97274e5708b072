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

struct StatementDigest {
  std::string_view digest;  // aliases the digested buffer
  std::string verb;
  std::vector<query::Tag> tags;
  bool truncated = false;
};

// Digests a statement in place with the decoder's statement flags (CustomDigest of the facade).
StatementDigest digestStatement(const core::digest::pgsql::Digester& d, std::span<uint8_t> buf, uint32_t flags);
// Digests a copy of text made in a buffer of the calling task: the digest aliases that buffer
// until the task's next call.
StatementDigest digestStatementText(const core::digest::pgsql::Digester& d, std::string_view text, uint32_t flags);
// Digests a fixed-form text with the facade's own flags (its Digest).
StatementDigest digestFixed(const core::digest::pgsql::Digester& d, std::span<uint8_t> buf);

}  // namespace zr::agents::proto::pgsql
