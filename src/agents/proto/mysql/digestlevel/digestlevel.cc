/*
 * Holds the process's MySQL level: a Stepped over flag words 0 and 0x2A0, built on first use,
 * whose callback stores each value it is given into LevelFlags.
 */
#include "agents/proto/mysql/digestlevel/digestlevel.h"

namespace zr::agents::proto::mysql::digestlevel {

std::atomic<uint32_t> LevelFlags{0};

utils::digestlevel::Stepped<uint32_t>& Level() {
  static utils::digestlevel::Stepped<uint32_t> level(
      {0, 0x2A0}, [](const uint32_t& v) { LevelFlags.store(v, std::memory_order_relaxed); });
  return level;
}

}  // namespace zr::agents::proto::mysql::digestlevel
