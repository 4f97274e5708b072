/*
 * Gives the process one shared Redis digest level, whose step changes are written into the Redis
 * digester's flags.
 */
#include "agents/proto/redis/digestlevel/digestlevel.h"

namespace zr::agents::proto::redis::digestlevel {

utils::digestlevel::Stepped<core::digest::redis::DigestFlags>& Level() {
  // Built once, on the first call; each chosen flag value is exchanged into redisDigestFlags.
  static utils::digestlevel::Stepped<core::digest::redis::DigestFlags> level(
      {1, 4}, [](const core::digest::redis::DigestFlags& v) { core::digest::redis::redisDigestFlags.exchange(v); });
  return level;
}

}  // namespace zr::agents::proto::redis::digestlevel
