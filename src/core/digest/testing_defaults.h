#pragma once
// For tools, fuzz targets and benchmarks: the digester settings the agent has after start-up when
// no option is given.
#include <cstdint>
#include <memory>
#include <string>

#include "core/digest/pgsql/pgsql.h"
#include "core/digest/settings.h"

namespace zr::core::digest::fixtures {

// The driver's clamp of max-digest-length.
inline int64_t ClampDigestLength(int64_t n) { return (n <= 0 || n > 65000) ? 65000 : n; }

inline std::shared_ptr<const Settings> AgentDefaults(int64_t maxDigestLength = 2048) {
  auto s = std::make_shared<Settings>();
  s->SetMaxDigestLen(ClampDigestLength(maxDigestLength));
  s->SetCollapsibleIdPrefix(
      {std::string(DefaultCollapsibleIdPrefixes[0]), std::string(DefaultCollapsibleIdPrefixes[1])});
  s->tagLists->SetDenylisted({"uuid"});
  return s;
}

// Installs AgentDefaults as the decoder's digester.
inline void ApplyAgentDefaults(int64_t maxDigestLength = 2048) { pgsql::Install(AgentDefaults(maxDigestLength)); }

}  // namespace zr::core::digest::fixtures
