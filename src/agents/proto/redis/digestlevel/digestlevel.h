#pragma once
// The Redis digest level: the Redis digester's flag word, 1 at step 0 and 4 at step 1.

#include "agents/proto/utils/digestlevel/digestlevel.h"
#include "core/digest/redis/redis.h"

namespace zr::agents::proto::redis::digestlevel {

// The process's level, at step 0 until raised.
utils::digestlevel::Stepped<core::digest::redis::DigestFlags>& Level();

}  // namespace zr::agents::proto::redis::digestlevel
