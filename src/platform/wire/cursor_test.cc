/*
 * Checks wire::Cursor against hand-built byte vectors. One test reads every kind of field in
 * sequence and follows the offset. A parameterized suite starts each case with one byte read, then
 * expects a read that does not fit to fail with the offset and remaining count unchanged. A last
 * test covers an empty span, and the first one pins the byte order of the unchecked readers at odd
 * addresses.
 */
#include "platform/wire/cursor.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace zr::platform::wire {
namespace {

using Bytes = std::vector<uint8_t>;

// The unchecked readers read at any alignment and in wire order, whatever the host's order.
TEST(CursorTest, FieldsAtAPointerReadAtAnyAlignment) {
  // Reading high byte first, the bytes 0x12 0x34 at offset 1 give 0x1234; Le32At over 0x12 0x34
  // 0x56 0x78 expects the reverse order, 0x78563412.
  const Bytes b{0x00, 0x12, 0x34, 0x56, 0x78, 0x9A};
  EXPECT_EQ(Be16At(b.data() + 1), 0x1234);
  EXPECT_EQ(Be16At(b.data() + 4), 0x789A);
  EXPECT_EQ(Be32At(b.data() + 1), 0x12345678u);
  EXPECT_EQ(Be32At(b.data() + 2), 0x3456789Au);
  EXPECT_EQ(Le32At(b.data() + 1), 0x78563412u);
}

TEST(CursorTest, ReadsFieldsInOrder) {
  // Offsets 0–1 are the 16-bit field, 2–5 the unsigned 32-bit one, 6–8 "ab" and its NUL, 9 an
  // empty string's NUL, 10–13 the signed field, 14–15 the two bytes, and 16 the rest.
  const Bytes b{0x01, 0x02, 0x80, 0x00, 0x00, 0x01, 'a', 'b', 0, 0, 0xFF, 0xFF, 0xFF, 0xFE, 7, 8, 9};
  Cursor c(b);
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  int32_t s32 = 0;
  std::string_view s;
  std::span<const uint8_t> two;
  ASSERT_TRUE(c.Be16(u16));
  EXPECT_EQ(u16, 0x0102);
  ASSERT_TRUE(c.Be32(u32));
  EXPECT_EQ(u32, 0x80000001u);
  ASSERT_TRUE(c.CStr(s));
  EXPECT_EQ(s, "ab");
  ASSERT_TRUE(c.CStr(s));
  EXPECT_EQ(s, "");
  ASSERT_TRUE(c.Be32(s32));
  // The bytes 0xFFFFFFFE read as two's complement give -2.
  EXPECT_EQ(s32, -2);
  ASSERT_TRUE(c.Bytes(2, two));
  EXPECT_EQ(two[0], 7);
  EXPECT_EQ(two[1], 8);
  // Sixteen bytes are consumed, leaving only the final 9.
  EXPECT_EQ(c.Offset(), 16u);
  const auto rest = c.Rest();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0], 9);
  EXPECT_TRUE(c.AtEnd());
  // Rest at the end yields an empty span rather than failing.
  EXPECT_TRUE(c.Rest().empty());
}

// Each read that does not fit fails and leaves the position where it was.
struct ShortCase {
  const char* name;
  Bytes data;
  std::function<bool(Cursor&)> read;
};

class CursorShortTest : public ::testing::TestWithParam<ShortCase> {};

TEST_P(CursorShortTest, FailsWithoutMoving) {
  const ShortCase& tc = GetParam();
  Cursor c(tc.data);
  uint8_t first = 0;
  // The first byte moves the offset to 1, so a failed read is checked at a position other than the
  // start.
  ASSERT_TRUE(c.U8(first));  // every case starts with one byte read
  const size_t before = c.Offset();
  EXPECT_FALSE(tc.read(c));
  EXPECT_EQ(c.Offset(), before);
  // Remaining must still equal size minus one, which shows the failed read consumed nothing.
  EXPECT_EQ(c.Remaining(), tc.data.size() - before);
}

INSTANTIATE_TEST_SUITE_P(Reads, CursorShortTest,
                         ::testing::Values(ShortCase{"u8AtEnd",
                                                     {1},
                                                     [](Cursor& c) {
                                                       uint8_t v;
                                                       return c.U8(v);
                                                     }},
                                           ShortCase{"be16OneByte",
                                                     {1, 2},
                                                     [](Cursor& c) {
                                                       uint16_t v;
                                                       return c.Be16(v);
                                                     }},
                                           ShortCase{"be32ThreeBytes",
                                                     {1, 2, 3, 4},
                                                     [](Cursor& c) {
                                                       uint32_t v;
                                                       return c.Be32(v);
                                                     }},
                                           ShortCase{"be32sThreeBytes",
                                                     {1, 2, 3, 4},
                                                     [](Cursor& c) {
                                                       int32_t v;
                                                       return c.Be32(v);
                                                     }},
                                           ShortCase{"cstrNoNul",
                                                     {1, 'a', 'b'},
                                                     [](Cursor& c) {
                                                       // memchr searches only 'a' and 'b' after the first
                                                       // byte and finds no NUL, so CStr fails before it
                                                       // sets v.
                                                       std::string_view v;
                                                       return c.CStr(v);
                                                     }},
                                           ShortCase{"cstrEmpty",
                                                     {1},
                                                     [](Cursor& c) {
                                                       // After the one byte the cursor is at its end, which
                                                       // CStr rejects before it reaches memchr.
                                                       std::string_view v;
                                                       return c.CStr(v);
                                                     }},
                                           ShortCase{"bytesShort",
                                                     {1, 2, 3},
                                                     [](Cursor& c) {
                                                       std::span<const uint8_t> v;
                                                       return c.Bytes(3, v);
                                                     }},
                                           ShortCase{"skipShort", {1, 2}, [](Cursor& c) { return c.Skip(2); }},
                                           // A huge count must not wrap the bounds arithmetic.
                                           ShortCase{"bytesHuge",
                                                     {1, 2},
                                                     [](Cursor& c) {
                                                       std::span<const uint8_t> v;
                                                       // Remaining() < n compares the count with what is
                                                       // left instead of adding it to the position; with
                                                       // the position at 1, 1 + SIZE_MAX would wrap to 0
                                                       // and look in bounds.
                                                       return c.Bytes(SIZE_MAX, v);
                                                     }},
                                           ShortCase{"skipHuge", {1, 2}, [](Cursor& c) { return c.Skip(SIZE_MAX); }}),
                         [](const ::testing::TestParamInfo<ShortCase>& i) { return std::string(i.param.name); });

TEST(CursorTest, EmptySpan) {
  Cursor c(std::span<const uint8_t>{});
  uint8_t v = 0;
  std::string_view s;
  EXPECT_TRUE(c.AtEnd());
  EXPECT_FALSE(c.U8(v));
  EXPECT_FALSE(c.CStr(s));
  // Skipping zero bytes fits even an empty span, since Remaining() < 0 is never true for an
  // unsigned size.
  EXPECT_TRUE(c.Skip(0));
  EXPECT_TRUE(c.Rest().empty());
}

}  // namespace
}  // namespace zr::platform::wire
