/*
 * Builds a two-step digest level whose flag values, 0 and kStripColumns, are handed to the
 * runtime's SetDigestLevelFlags.
 */
#include "agents/proto/pgsql/digestlevel/digestlevel.h"

namespace zr::agents::proto::pgsql::digestlevel {

std::shared_ptr<utils::digestlevel::Stepped<uint32_t>> NewLevel(std::shared_ptr<DecoderRuntime> runtime) {
  // The lambda holds its own reference to runtime, so the runtime lives at least as long as the
  // level.
  return std::make_shared<utils::digestlevel::Stepped<uint32_t>>(
      std::vector<uint32_t>{0, kStripColumns},
      [runtime = std::move(runtime)](const uint32_t& v) { runtime->SetDigestLevelFlags(v); });
}

}  // namespace zr::agents::proto::pgsql::digestlevel
