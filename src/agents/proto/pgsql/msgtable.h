#pragma once
// The package-wide message table: for every message key (type byte, plus 0x100 for messages the
// server sent; 0 for the client's untyped startup-family packet) its name, handler, accepted
// payload lengths and the query protocol it belongs to. Read-only after static initialisation.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "agents/proto/pgsql/framing.h"

namespace zr::agents::proto::pgsql {

class PostgreSQLConnectionState;

using PostgreSQLMsgType = uint16_t;
inline constexpr PostgreSQLMsgType kBackend = 0x100;
// The client's untyped packets: StartupMessage, SSLRequest, GSSENCRequest, CancelRequest.
inline constexpr PostgreSQLMsgType kStartupFamily = 0;

// Which query protocol a message belongs to.
enum ProtocolFlagType : uint8_t {
  kEither = 0,
  kSimpleOnly = 1,
  kExtendedOnly = 2,
};

// The payload is a view valid for the call only: a handler copies what it keeps.
using handlerFunc = void (*)(PostgreSQLConnectionState&, std::span<const uint8_t> payload);

struct handlerType {
  handlerFunc handler = nullptr;  // none: framed, bounds-checked, mark applied, otherwise ignored
  std::string_view name;
  int64_t minArgLen = 0;
  int64_t maxArgLen = 0;  // 0 no bound, -1 must be empty, >0 largest accepted
  ProtocolFlagType opt = kEither;

  // True when a payload of this length passes the entry's bounds.
  bool LengthOK(uint64_t n) const {
    if (int64_t(n) < minArgLen) return false;
    if (maxArgLen == -1) return n == 0;
    return maxArgLen <= 0 || int64_t(n) <= maxArgLen;
  }
};

namespace internal {
// Direct index by key: two directions of 256 type bytes, built at start-up.
extern const std::array<const handlerType*, 0x200> messageIndex;

// What the message loop needs of a key, in 32 bytes (an index is one shift): the handler, the length bounds as one
// unsigned compare, and the flags the loop tests.
// The handler of a slot whose message is framed and checked but not decoded: the loop calls every
// slot's handler without a test.
void ignoreMessage(PostgreSQLConnectionState& s, std::span<const uint8_t> payload);

struct MessageSlot {
  handlerFunc handler = ignoreMessage;  // never null
  uint32_t lenSpan = UINT32_MAX;        // a length n passes when n - minLen (wrapping) is at most this
  uint16_t minLen = 0;
  // A row message (DataRow, CopyData): debug lines count them per run instead of naming each.
  bool row = false;
  // Ignored while the server skips to the next Sync (a client message other than Sync or Terminate).
  bool syncGated = false;
  bool LengthOK(uint32_t n) const { return uint32_t(n - minLen) <= lenSpan; }
  // The message lengths (header's length field) the loop takes at once: a nonzero type, a length
  // the framing accepts and a payload that passes the bounds, in one unsigned compare. Any other
  // goes the slow way, which tells a break from a refusal.
  uint32_t takeLow = 0;
  uint32_t takeCount = 0;
  bool Takes(uint32_t len) const { return uint32_t(len - takeLow) < takeCount; }
  uint64_t pad = 0;
};
static_assert(sizeof(MessageSlot) == 32);
// By key like messageIndex; a key not in the table has no handler and takes any length.
extern const std::array<MessageSlot, 0x200> messageSlots;
}  // namespace internal

// The entry of a key, or nullptr when the key is not in the table.
inline const handlerType* messageHandler(PostgreSQLMsgType key) {
  return key < internal::messageIndex.size() ? internal::messageIndex[key] : nullptr;
}

// The handler-table name of a key ("FMSG_Parse"), or "?" for an unknown key.
std::string_view msgName(PostgreSQLMsgType key);

// Every entry, in table order (tests and tools).
const std::vector<std::pair<PostgreSQLMsgType, handlerType>>& messageHandlerEntries();

}  // namespace zr::agents::proto::pgsql
