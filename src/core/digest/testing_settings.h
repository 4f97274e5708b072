#pragma once
// For tests: a fixture with its own digester settings, as at process start until the test sets them.
#include <gtest/gtest.h>

#include "core/digest/settings.h"

namespace zr::core::digest::fixtures {

class SettingsTest : public ::testing::Test {
 protected:
  Settings s;
};

}  // namespace zr::core::digest::fixtures
