/*
 * Checks that unset and empty values mean no supervisor child while any non-empty text means one,
 * and unsets the variable afterwards.
 */
#include "agents/options/options.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace zr::agents::options {
namespace {

TEST(IsSupervisorChild, OnlyANonEmptyValueCounts) {
  struct Case {
    const char* value;  // nullptr: unset
    bool want;
  };
  // "0" and "no" count as true because only emptiness is tested, never the text itself.
  for (const Case& c : {Case{nullptr, false}, Case{"", false}, Case{"1", true}, Case{"0", true}, Case{"no", true}}) {
    if (c.value) {
      setenv(kSupervisorVariable, c.value, 1);
    } else {
      unsetenv(kSupervisorVariable);
    }
    EXPECT_EQ(IsSupervisorChild(), c.want) << (c.value ? c.value : "(unset)");
  }
  unsetenv(kSupervisorVariable);
}

}  // namespace
}  // namespace zr::agents::options
