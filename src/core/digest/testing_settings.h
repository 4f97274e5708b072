#pragma once
// For tests: puts every digester setting back to the value it has when the process starts.
#include <gtest/gtest.h>

#include "core/digest/settings.h"

namespace zr::core::digest::fixtures {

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

// A test whose settings start, and are left, as at process start.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetSettings(); }
  void TearDown() override { ResetSettings(); }
};

}  // namespace zr::core::digest::fixtures
