#pragma once
// The PostgreSQL digest level: step 0 digests statements as configured; step 1 also collapses
// the column lists of SELECT, UPDATE and INSERT, so fewer distinct digests come out.
#include <cstdint>
#include <memory>

#include "agents/proto/pgsql/settings.h"
#include "agents/proto/utils/digestlevel/digestlevel.h"
#include "core/digest/flags.h"

namespace zr::agents::proto::pgsql::digestlevel {

inline constexpr uint32_t kStripColumns = core::digest::SqlDigestFlags::strip_select_columns |
                                          core::digest::SqlDigestFlags::strip_update_columns |
                                          core::digest::SqlDigestFlags::strip_insert_columns;

// A level applying its flags to runtime, at step 0 until raised.
std::shared_ptr<utils::digestlevel::Stepped<uint32_t>> NewLevel(std::shared_ptr<DecoderRuntime> runtime);

}  // namespace zr::agents::proto::pgsql::digestlevel
