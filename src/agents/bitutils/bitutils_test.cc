/*
 * Table test of GetCSlice: terminator mid-buffer, none, terminator first, and empty input;
 * successes must point into the input and failures must be the end-of-data error.
 */
#include "agents/bitutils/bitutils.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/io/io.h"

namespace zr::agents::bitutils {
namespace {

TEST(GetCSlice, Table) {
  struct Case {
    std::vector<uint8_t> in;
    bool ok;
    size_t len;
  };
  const Case cases[] = {
      {{'a', 'b', 0, 'c'}, true, 2},
      {{'a', 'b'}, false, 0},
      {{0, 'a'}, true, 0},
      {{}, false, 0},
  };
  for (const auto& c : cases) {
    auto r = GetCSlice(c.in);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->size(), c.len);
      EXPECT_EQ(r->data(), c.in.data());  // a view, not a copy
    } else {
      EXPECT_TRUE(platform::io::IsEndOfData(r.error()));
    }
  }
}

}  // namespace
}  // namespace zr::agents::bitutils
