/*
 * Tests GetMsg through SpanReader. A parameterized table frames each byte vector with the given
 * flags and checks the status, then the type, payload size and bytes consumed, or that the
 * position is unchanged. Two standalone tests cover the largest accepted length and two messages
 * read back to back into one buffer.
 */
#include "agents/proto/pgsql/framing.h"

#include <gtest/gtest.h>

#include <string>

namespace zr::agents::proto::pgsql {
namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(uint8_t(b));
  return out;
}

// The length word and the body size are independent, so a case can claim more bytes than it holds:
// Typed('Q', 10, 5) declares 6 body bytes but supplies 5, giving kNeedMore.
std::vector<uint8_t> Typed(uint8_t type, uint32_t len, size_t body) {
  std::vector<uint8_t> out{type, uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
  out.resize(out.size() + body, 'x');
  return out;
}

struct FrameCase {
  std::string name;
  std::vector<uint8_t> data;
  FrameFlags flags;
  FrameStatus want;
  uint8_t type;
  size_t payload;
  size_t consumed;  // bytes consumed on success; 0 (position unchanged) otherwise
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class GetMsgTest : public testing::TestWithParam<FrameCase> {};

TEST_P(GetMsgTest, Frames) {
  const auto& c = GetParam();
  SpanReader r(c.data);
  uint8_t type = 0;
  // The payload starts non-empty so zero-length results must really clear it; a len-4 message or
  // an encryption answer would otherwise still report size 3.
  std::vector<uint8_t> payload{1, 2, 3};
  const FrameStatus st = GetMsg(r, c.flags, type, payload);
  ASSERT_EQ(st, c.want);
  if (st == FrameStatus::kMessage || st == FrameStatus::kSslAnswer) {
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(payload.size(), c.payload);
    EXPECT_EQ(r.Save(), c.consumed);
  } else {
    EXPECT_EQ(r.Save(), 0u) << "an incomplete or bad message leaves the position";
  }
}

const FrameFlags kNone{};
// With both flags set, loneN reaches the encryption-answer check, since it is the only byte left.
// With kTls alone (loneNNoRequest), 'N' is not 0x17, so the 4-byte length read fails and the
// result is kNeedMore.
const FrameFlags kAnswer{true, true};
const FrameFlags kTls{false, true};

// hugeLenFewBytes has a length below the limit but only 3 body bytes, so it stops at the Remaining
// check. tlsRecordWhenPlain shows that without tls_record, 0x17 is an ordinary type byte.
INSTANTIATE_TEST_SUITE_P(
    Table, GetMsgTest,
    testing::Values(
        FrameCase{"empty", {}, kNone, FrameStatus::kNeedMore, 0, 0, 0},
        FrameCase{"len4", Typed('Z', 4, 0), kNone, FrameStatus::kMessage, 'Z', 0, 5},
        FrameCase{"len3", Typed('Z', 3, 0), kNone, FrameStatus::kBadLength, 0, 0, 0},
        FrameCase{"lenMaxPlus1", Typed('d', kMaxTypedLength + 1, 0), kNone, FrameStatus::kBadLength, 0, 0, 0},
        FrameCase{"hugeLenFewBytes", Typed('d', 0x1000000, 3), kNone, FrameStatus::kNeedMore, 0, 0, 0},
        FrameCase{"cutAfterType", Bytes({'Q'}), kNone, FrameStatus::kNeedMore, 0, 0, 0},
        FrameCase{"cutInLength", Bytes({'Q', 0, 0}), kNone, FrameStatus::kNeedMore, 0, 0, 0},
        FrameCase{"cutInBody", Typed('Q', 10, 5), kNone, FrameStatus::kNeedMore, 0, 0, 0},
        FrameCase{"bodyPlusNext",
                  [] {
                    // The trailing 'Z' stays unread: 7 bytes are consumed, that is 5 header plus 2
                    // body.
                    auto v = Typed('C', 6, 2);
                    v.push_back('Z');
                    return v;
                  }(),
                  kNone, FrameStatus::kMessage, 'C', 2, 7},
        FrameCase{"untyped", Bytes({0, 0, 0, 8, 4, 0xd2, 0x16, 0x2f}), kNone, FrameStatus::kMessage, 0, 4, 8},
        FrameCase{"untypedShort", Bytes({0, 0, 0, 3}), kNone, FrameStatus::kBadLength, 0, 0, 0},
        FrameCase{"untypedCut", Bytes({0, 0, 0, 9, 1}), kNone, FrameStatus::kNeedMore, 0, 0, 0},
        FrameCase{"untypedCutLen", Bytes({0, 0}), kNone, FrameStatus::kNeedMore, 0, 0, 0},
        FrameCase{"loneN", Bytes({'N'}), kAnswer, FrameStatus::kSslAnswer, 'N', 0, 1},
        FrameCase{"loneS", Bytes({'S'}), kAnswer, FrameStatus::kSslAnswer, 'S', 0, 1},
        FrameCase{"loneG", Bytes({'G'}), kAnswer, FrameStatus::kSslAnswer, 'G', 0, 1},
        FrameCase{"loneNNoRequest", Bytes({'N'}), kTls, FrameStatus::kNeedMore, 0, 0, 0},
        FrameCase{"NThenMore", Typed('N', 5, 1), kAnswer, FrameStatus::kMessage, 'N', 1, 6},
        FrameCase{"tlsRecord", Bytes({0x17, 3, 3, 0, 5}), kTls, FrameStatus::kSslAnswer, 'S', 0, 1},
        FrameCase{"tlsRecordWhenPlain", Typed(0x17, 4, 0), kNone, FrameStatus::kMessage, 0x17, 0, 5}),
    [](const auto& info) { return info.param.name; });

// Length kMaxTypedLength means a body of kMaxTypedLength - 4 bytes, and all of them must be
// consumed.
TEST(GetMsg, LargestLengthAccepted) {
  const auto data = Typed('d', kMaxTypedLength, kMaxTypedLength - 4);
  SpanReader r(data);
  uint8_t t;
  std::vector<uint8_t> buf;
  ASSERT_EQ(GetMsg(r, kNone, t, buf), FrameStatus::kMessage);
  EXPECT_EQ(buf.size(), kMaxTypedLength - 4);
  EXPECT_EQ(r.Remaining(), 0u);
}

// The second message is exactly 6 bytes, and the buffer shrinks from 4 to 1, so ReadInto replaces
// the contents rather than appending. The third call finds nothing left.
TEST(GetMsg, ReusesBufferAcrossMessages) {
  auto data = Typed('D', 8, 4);
  auto second = Typed('C', 5, 1);
  data.insert(data.end(), second.begin(), second.end());
  SpanReader r(data);
  uint8_t t;
  std::vector<uint8_t> buf;
  ASSERT_EQ(GetMsg(r, kNone, t, buf), FrameStatus::kMessage);
  EXPECT_EQ(buf.size(), 4u);
  ASSERT_EQ(GetMsg(r, kNone, t, buf), FrameStatus::kMessage);
  EXPECT_EQ(t, 'C');
  EXPECT_EQ(buf.size(), 1u);
  EXPECT_EQ(GetMsg(r, kNone, t, buf), FrameStatus::kNeedMore);
}

}  // namespace
}  // namespace zr::agents::proto::pgsql
