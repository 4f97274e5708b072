#pragma once
// For tests: puts every digester setting back to the value it has when the process starts.
#include "core/digest/settings.h"

namespace zr::core::digest::testing {

inline void ResetSettings() {
  maxQueryLength = kDefaultMaxQueryLength;
  maxDigestLength = -1;
  collapsibleIdPrefixes.clear();
  stopwords.clear();
  SetDigestFlagTriggers(0, {});
  insertColumnsRegexp.reset();
  selectColumnsRegexp.reset();
  updateColumnsRegexp.reset();
  tablesStripRegexp.reset();
  whereStripRegexp.reset();
  preserveLiteralRegexp.reset();
  preserveAllLiterals = false;
  SetAllowlistedTags({});
  SetDenylistedTags({});
  (void)tagDelimiters.Set("= ");
}

}  // namespace zr::core::digest::testing
