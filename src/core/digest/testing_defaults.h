#pragma once
// For tools, fuzz targets and benchmarks: the digester settings the agent has after start-up when
// no option is given.
#include <cstdint>

#include "core/digest/settings.h"

namespace zr::core::digest::fixtures {

// The driver's clamp of max-digest-length.
inline int64_t ClampDigestLength(int64_t n) { return (n <= 0 || n > 65000) ? 65000 : n; }

inline void ApplyAgentDefaults(int64_t maxDigestLength = 2048) {
  namespace d = ::zr::core::digest;
  d::SetMaxDigestLen(ClampDigestLength(maxDigestLength));
  d::SetCollapsibleIdPrefix(
      {std::string(d::DefaultCollapsibleIdPrefixes[0]), std::string(d::DefaultCollapsibleIdPrefixes[1])});
  d::SetStopwords({});
  d::SetDenylistedTags({"uuid"});
  d::SetAllowlistedTags({});
  (void)d::SetColumnStripRegexp("");
  (void)d::tagDelimiters.Set("= ");
}

}  // namespace zr::core::digest::fixtures
