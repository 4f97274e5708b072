#include "core/ident/ident.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zr::core::ident {
namespace {

struct Case {
  std::string text;
  uint64_t id;  // first 16 hex digits of md5sum's output
};

TEST(IdentTest, KnownDigests) {
  const std::vector<Case> cases = {
      {"", 0xd41d8cd98f00b204ULL},
      {"abc", 0x900150983cd24fb0ULL},
      {"select 1", 0x95adb6e77a0884d9ULL},
      {"malformed query", 0xd4b19dbe58d566caULL},
      {"unknown prepared statement", 0x4cf73f7d53fb0056ULL},
      {std::string("a\0b", 3), 0x70350f6027bce371ULL},  // an embedded NUL is hashed, not a stop
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IDFromString(c.text), c.id) << c.text;
    std::vector<uint8_t> bytes(c.text.begin(), c.text.end());
    EXPECT_EQ(IDFromBytes(bytes), c.id) << c.text;
  }
}

}  // namespace
}  // namespace zr::core::ident
