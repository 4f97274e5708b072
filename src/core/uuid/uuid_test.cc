/*
 * Checks Rand's output length and alphabet for several counts and the default. Checks the exact
 * hex produced from a known byte pattern, and that a failing source panics.
 */
#include "core/uuid/uuid.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/panic.h"

namespace zr::core::uuid {
namespace {

bool IsLowerHex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

int Counting(unsigned char* buf, int n) {
  // Byte i is i × 0x11 + 0x0A, so bytes 0 to 3 are 0x0A, 0x1B, 0x2C, 0x3D, which read "0a1b2c3d".
  for (int i = 0; i < n; ++i) buf[i] = static_cast<unsigned char>(i * 0x11 + 0x0A);
  return 1;
}
int Failing(unsigned char*, int) { return 0; }

TEST(UuidTest, Format) {
  struct Case {
    size_t count, len;
  };
  for (const auto& c : std::vector<Case>{{16, 32}, {1, 2}, {0, 0}, {40, 80}}) {
    const auto id = Rand(c.count);
    EXPECT_EQ(id.size(), c.len);
    EXPECT_TRUE(IsLowerHex(id)) << id;
  }
  const auto id = Rand();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_TRUE(IsLowerHex(id)) << id;
  // Two 16-byte random draws are equal only with negligible chance.
  EXPECT_NE(Rand(), Rand());
}

TEST(UuidTest, SourceBytesBecomeHex) {
  EXPECT_EQ(RandFrom(Counting, 4), "0a1b2c3d");
  EXPECT_EQ(RandFrom(Counting).size(), 32u);
}

TEST(UuidTest, FailingSourceThrows) {
  // The default count of 16 reaches the source, whose 0 return must throw.
  EXPECT_THROW(RandFrom(Failing), Panic);
  EXPECT_THROW(RandFrom(Failing, 1), Panic);
}

}  // namespace
}  // namespace zr::core::uuid
