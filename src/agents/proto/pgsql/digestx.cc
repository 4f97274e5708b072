#include "agents/proto/pgsql/digestx.h"

#include <vector>

#include "core/digest/pgsql/pgsql.h"

namespace zr::agents::proto::pgsql {

namespace {
StatementDigest from(core::digest::DigestResult r) {
  return StatementDigest{r.digest, std::move(r.verb), std::move(r.tags), r.truncated};
}
std::span<char> chars(std::span<uint8_t> b) { return {reinterpret_cast<char*>(b.data()), b.size()}; }
}  // namespace

StatementDigest digestStatement(const core::digest::pgsql::Digester& d, std::span<uint8_t> buf, uint32_t flags) {
  return from(d.CustomDigest(chars(buf), core::digest::SqlDigestFlags(flags)));
}

StatementDigest digestStatementText(const core::digest::pgsql::Digester& d, std::string_view text, uint32_t flags) {
  // A huge statement's buffer is given back at the next ordinary one.
  constexpr size_t kKeep = 64 * 1024;
  thread_local std::vector<uint8_t> buf;
  if (buf.capacity() > kKeep && text.size() <= kKeep) std::vector<uint8_t>().swap(buf);
  buf.assign(text.begin(), text.end());
  return digestStatement(d, buf, flags);
}

StatementDigest digestFixed(const core::digest::pgsql::Digester& d, std::span<uint8_t> buf) {
  return from(d.Digest(chars(buf)));
}

}  // namespace zr::agents::proto::pgsql
