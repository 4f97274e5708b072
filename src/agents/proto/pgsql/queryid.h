#pragma once
// Query identifiers of digests (IDFromBytes: the first 8 bytes of their MD5), remembered in a
// small direct-mapped cache of each decoding task: busy connections send the same few digests over and over,
// and an MD5 costs far more than a lookup.
#include <cstdint>
#include <string_view>

namespace zr::agents::proto::pgsql {

uint64_t queryIdOf(std::string_view digest);

}  // namespace zr::agents::proto::pgsql
