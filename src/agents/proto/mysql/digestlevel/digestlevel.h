#pragma once
// The MySQL digest level: its flag word is 0 at step 0 and strips the SELECT, UPDATE and INSERT
// column lists (0x2A0) at step 1. No MySQL decoder is linked into this agent.
#include <atomic>
#include <cstdint>

#include "agents/proto/utils/digestlevel/digestlevel.h"

namespace zr::agents::proto::mysql::digestlevel {

extern std::atomic<uint32_t> LevelFlags;

// The process's level, at step 0 until raised.
utils::digestlevel::Stepped<uint32_t>& Level();

}  // namespace zr::agents::proto::mysql::digestlevel
