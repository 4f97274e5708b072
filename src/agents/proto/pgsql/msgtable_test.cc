/*
 * Checks the message table against itself. It confirms that the list holds 36 unique keys whose
 * names match their direction, and that chosen entries accept and refuse the expected payload
 * lengths. It also confirms that the packed per-key slots agree with the entries on handler,
 * length verdict and flags for all 512 keys, including the single-compare Takes test against the
 * framing bounds.
 */
#include "agents/proto/pgsql/msgtable.h"

#include <gtest/gtest.h>

#include <set>

namespace zr::agents::proto::pgsql {
namespace {

TEST(MessageTable, ThirtySixKeysNamedByDirection) {
  const auto& entries = messageHandlerEntries();
  // The count of list entries, so adding or removing a message means changing this number.
  EXPECT_EQ(entries.size(), 36u);
  std::set<PostgreSQLMsgType> keys;
  for (const auto& [key, h] : entries) {
    // insert reports false on a repeated key. A duplicate would make messageIndex keep only the
    // later entry, and the address check on the next line would then fail for the earlier one.
    EXPECT_TRUE(keys.insert(key).second) << key;
    EXPECT_EQ(messageHandler(key), &h);
    EXPECT_EQ(h.name.substr(0, 5), key >= kBackend ? "BMSG_" : "FMSG_") << h.name;
  }
  // One type byte names different messages by direction: 'D' is Describe from the client and
  // DataRow from the server, and 'S' is Sync versus ParameterStatus.
  EXPECT_EQ(msgName('D'), "FMSG_Describe");
  EXPECT_EQ(msgName(kBackend | 'D'), "BMSG_DataRow");
  EXPECT_EQ(msgName('S'), "FMSG_Sync");
  EXPECT_EQ(msgName(kBackend | 'S'), "BMSG_ParameterStatus");
  // kBackend is the server's type byte 0, which the list lacks, unlike the client's key 0 for the
  // startup family.
  EXPECT_EQ(messageHandler(kBackend), nullptr);
  EXPECT_EQ(messageHandler('f'), nullptr);
  // This key lies past the 0x200-entry array, so it exercises the bounds check in messageHandler
  // rather than an array read.
  EXPECT_EQ(messageHandler(0x1FFF), nullptr);
}

TEST(MessageTable, LengthBounds) {
  struct Case {
    PostgreSQLMsgType key;
    uint64_t len;
    bool ok;
  } cases[] = {
      {'X', 0, true},
      {'X', 1, false},
      {kBackend | 'K', 8, true},
      {kBackend | 'K', 7, false},
      {kBackend | 'K', 9, false},
      {kBackend | 'Z', 1, true},
      {kBackend | 'Z', 0, false},
      {'B', 7, false},
      {'B', 8, true},
      {kBackend | 'D', 0, true},
      {'E', 5, true},
      {'E', 4, false},
      {kBackend | 'E', 6, false},
      {'F', 10, true},
      {'F', 9, false},
  };
  // Each case sits at or next to an entry's bounds. 'X' accepts only 0, kBackend|'K' only 8, and
  // 'B' starts at 8. Every key listed is in the table, so the dereference is valid.
  for (const auto& c : cases) EXPECT_EQ(messageHandler(c.key)->LengthOK(c.len), c.ok) << c.key << " " << c.len;
}

// The loop's per-key slots give what the table entries give, for every key and length.
TEST(MessageTable, SlotsAgreeWithTheEntries) {
  // The large lengths make n - minLen wrap in slot.LengthOK, checking that the wrapping compare
  // still agrees with the signed checks in handlerType.
  const uint32_t lengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 64, 0xFFFF, 0x17FFFFB, UINT32_MAX};
  for (PostgreSQLMsgType key = 0; key < 0x200; ++key) {
    const internal::MessageSlot& slot = internal::messageSlots[key];
    const handlerType* h = messageHandler(key);
    // A key with no entry and an entry with a null handler must both end up with ignoreMessage.
    EXPECT_EQ(slot.handler, h != nullptr && h->handler != nullptr ? h->handler : internal::ignoreMessage) << key;
    // A key with no entry must accept every length, which the default slot (minLen 0, lenSpan
    // UINT32_MAX) gives.
    for (uint32_t n : lengths) EXPECT_EQ(slot.LengthOK(n), h == nullptr || h->LengthOK(n)) << key << " " << n;
    const bool row = key == 'd' || key == (kBackend | 'D') || key == (kBackend | 'd');
    EXPECT_EQ(slot.row, row) << key;
    EXPECT_EQ(slot.syncGated, h != nullptr && key < kBackend && key != 'S' && key != 'X') << key;
  }
}

// What the loop takes at once from a slot: a typed message the framing accepts whose payload passes
// the entry's bounds; every other length is left to the general steps.
TEST(MessageTable, SlotsTakeFramedMessagesWithinBounds) {
  // The lengths straddle 4, kMaxTypedLength and the 32-bit edge, where len - takeLow wraps in
  // Takes.
  const uint32_t lengths[] = {0,
                              1,
                              2,
                              3,
                              4,
                              5,
                              6,
                              7,
                              8,
                              9,
                              10,
                              11,
                              12,
                              68,
                              0xFFFF,
                              kMaxTypedLength - 1,
                              kMaxTypedLength,
                              kMaxTypedLength + 1,
                              0x7FFFFFFF,
                              UINT32_MAX - 1,
                              UINT32_MAX};
  for (PostgreSQLMsgType key = 0; key < 0x200; ++key) {
    const internal::MessageSlot& slot = internal::messageSlots[key];
    const handlerType* h = messageHandler(key);
    for (uint32_t len : lengths) {
      // "Framed" means a nonzero type byte and a header length from 4 (empty payload) to
      // kMaxTypedLength. The payload is len - 4, so for 'B' length 11 is not taken and 12 is.
      const bool framed = (key & 0xFF) != 0 && len >= 4 && len <= kMaxTypedLength;
      EXPECT_EQ(slot.Takes(len), framed && (h == nullptr || h->LengthOK(len - 4))) << key << " " << len;
    }
  }
}

}  // namespace
}  // namespace zr::agents::proto::pgsql
