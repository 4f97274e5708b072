#include "agents/proto/pgsql/digestlevel/digestlevel.h"

#include "agents/proto/pgsql/settings.h"

namespace zr::agents::proto::pgsql::digestlevel {

utils::digestlevel::Stepped<uint32_t>& Level() {
  static utils::digestlevel::Stepped<uint32_t> level(
      {0, kStripColumns}, [](const uint32_t& v) { DigestLevelFlags.store(v, std::memory_order_relaxed); });
  return level;
}

}  // namespace zr::agents::proto::pgsql::digestlevel
