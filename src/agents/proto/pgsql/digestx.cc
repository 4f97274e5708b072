#include "agents/proto/pgsql/digestx.h"

#include <array>
#include <bit>
#include <memory>
#include <vector>

#include "agents/proto/pgsql/queryid.h"
#include "agents/proto/pgsql/sensitive/sensitive.h"
#include "agents/proto/pgsql/settings.h"
#include "core/digest/pgsql/pgsql.h"

namespace zr::agents::proto::pgsql {

namespace {
std::span<char> chars(std::span<uint8_t> b) { return {reinterpret_cast<char*>(b.data()), b.size()}; }
}  // namespace

StatementDigest digestStatementText(const core::digest::pgsql::Digester& d, std::string_view text, uint32_t flags) {
  // A huge statement's buffer is given back at the next ordinary one.
  constexpr size_t kKeep = 64 * 1024;
  thread_local std::vector<uint8_t> buf;
  if (buf.capacity() > kKeep && text.size() <= kKeep) std::vector<uint8_t>().swap(buf);
  // As bytes of the buffer's own type: one block copy rather than a converting loop.
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  buf.assign(bytes, bytes + text.size());
  return digestStatement(d, buf, flags);
}

namespace {

// Bounded: kSlots texts of at most kLongestKept bytes, with their digests, per task. Two slots a
// set: the few texts of a busy connection must not keep taking each other's place.
constexpr size_t kSlots = 256;  // a power of two
constexpr size_t kWays = 2;
constexpr size_t kSets = kSlots / kWays;
static_assert(std::has_single_bit(kSets));
constexpr size_t kLongestKept = 2048;

struct KnownSlots {
  std::array<KnownDigest, kSlots> slots;
  // Per set, the way a new text takes: the one not found last.
  std::array<uint8_t, kSets> victim{};
};

KnownSlots& knownSlots() {
  thread_local auto s = std::make_unique<KnownSlots>();
  return *s;
}

}  // namespace

bool KnownDigest::mayHoldPassword() {
  if (sensitive < 0) sensitive = sensitive::QueryTextMayContainSensitiveData(text) ? 1 : 0;
  return sensitive > 0;
}

KnownDigest* knownDigest(const Decoder& dec, std::string_view text, uint32_t flags, bool make) {
  if (text.empty() || text.size() > kLongestKept) return nullptr;
  KnownSlots& known = knownSlots();
  const size_t set = size_t(cacheHash(text) >> (64 - std::countr_zero(kSets)));
  KnownDigest* ways = &known.slots[set * kWays];
  // A kept text holds no "/*": one found needs no search for it.
  for (size_t w = 0; w < kWays; ++w) {
    KnownDigest& k = ways[w];
    if (k.decoder == dec.id && k.flags == flags && k.text == text) {
      known.victim[set] = uint8_t(w ^ 1);
      return &k;
    }
  }
  if (!make || text.find("/*") != std::string_view::npos) return nullptr;
  StatementDigest d = digestStatementText(dec.digester, text, flags);
  // Only a comment gives tags.
  if (!d.tags.empty()) return nullptr;
  const uint8_t w = known.victim[set];
  known.victim[set] = uint8_t(w ^ 1);
  KnownDigest& k = ways[w];
  k.text.assign(text);
  k.queryId = queryIdOf(d.digest);
  k.verb = std::move(d.verb);
  k.digest.assign(d.digest);
  k.truncated = d.truncated;
  k.decoder = dec.id;
  k.flags = flags;
  k.sensitive = -1;
  return &k;
}

StatementDigest digestFixed(const core::digest::pgsql::Digester& d, std::span<uint8_t> buf) {
  return d.Digest(chars(buf));
}

}  // namespace zr::agents::proto::pgsql
