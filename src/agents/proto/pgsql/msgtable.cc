/*
 * Builds the message table from one list of entries and derives two read-only arrays indexed by
 * key from it. messageIndex points at each entry. messageSlots packs each key's handler, length
 * bounds and loop flags so that a length check is one unsigned compare. Both arrays are filled
 * during static initialisation by calling entries(), so the list exists before either is built,
 * whichever initialiser runs first. msgName and messageHandlerEntries read the same list, so an
 * entry has one address through every path.
 */
#include "agents/proto/pgsql/msgtable.h"

#include <algorithm>
#include <array>

#include "agents/proto/pgsql/handlers.h"

namespace zr::agents::proto::pgsql {

namespace {

using E = std::pair<PostgreSQLMsgType, handlerType>;
// These are the maxArgLen codes that handlerType::LengthOK reads as "must be empty" and "no
// bound". Because 0 means no bound, a maximum of zero cannot be written, so an entry whose payload
// must be empty uses kEmpty instead.
constexpr int64_t kEmpty = -1;
constexpr int64_t kAny = 0;

// In protocol areas: start-up and authentication; extended query; generic responses; simple
// query, copy and function call. COPY belongs to both query protocols: a COPY run through the
// extended protocol keeps its Execute.
const std::vector<E>& entries() {
  // A function-local static is built on its first call, so the array initialisers below can use it
  // during static initialisation. The vector is never changed afterwards, which keeps the entry
  // addresses stored in messageIndex valid.
  static const std::vector<E> kEntries = {
      {kStartupFamily, {request_MagicStuff, "FMSG_MagicStuff", 4, kAny, kSimpleOnly}},
      {kBackend | 'R', {response_AuthenticationRequest, "BMSG_AuthenticationRequest", 4, kAny, kSimpleOnly}},
      {'p', {request_PasswordMessage, "FMSG_PasswordMessage", 0, kAny, kSimpleOnly}},
      {'X', {request_Terminate, "FMSG_Terminate", 0, kEmpty, kSimpleOnly}},

      {'P', {request_Parse, "FMSG_Parse", 4, kAny, kExtendedOnly}},
      {'S', {request_Sync, "FMSG_Sync", 0, kEmpty, kExtendedOnly}},
      {kBackend | '1', {response_ParseComplete, "BMSG_ParseComplete", 0, kEmpty, kExtendedOnly}},
      {'B', {request_Bind, "FMSG_Bind", 8, kAny, kExtendedOnly}},
      {'D', {nullptr, "FMSG_Describe", 2, kAny, kExtendedOnly}},
      {'E', {request_Execute, "FMSG_Execute", 5, kAny, kExtendedOnly}},
      {kBackend | '2', {nullptr, "BMSG_BindComplete", 0, kEmpty, kExtendedOnly}},
      {kBackend | 'n', {nullptr, "BMSG_NoData", 0, kEmpty, kExtendedOnly}},
      {kBackend | 't', {nullptr, "BMSG_ParameterDescription", 2, kAny, kExtendedOnly}},
      {'C', {request_Close, "FMSG_Close", 2, kAny, kExtendedOnly}},
      {kBackend | '3', {nullptr, "BMSG_CloseComplete", 0, kEmpty, kExtendedOnly}},
      {kBackend | 's', {response_PortalSuspended, "BMSG_PortalSuspended", 0, kEmpty, kExtendedOnly}},

      {kBackend | 'E', {response_ErrorResponse, "BMSG_ErrorResponse", 7, kAny, kEither}},
      {kBackend | 'S', {response_ParameterStatus, "BMSG_ParameterStatus", 2, kAny, kEither}},
      {kBackend | 'K', {response_BackendKeyData, "BMSG_BackendKeyData", 8, 8, kEither}},
      {kBackend | 'N', {response_NoticeResponse, "BMSG_NoticeResponse", 1, kAny, kEither}},

      {kBackend | 'Z', {response_ReadyForQuery, "BMSG_ReadyForQuery", 1, 1, kEither}},
      {'Q', {request_Query, "FMSG_Query", 1, kAny, kSimpleOnly}},
      {kBackend | 'T', {response_RowDescription, "BMSG_RowDescription", 2, kAny, kEither}},
      {kBackend | 'D', {response_DataRow, "BMSG_DataRow", 0, kAny, kEither}},
      {kBackend | 'I', {response_EmptyQueryResponse, "BMSG_EmptyQueryResponse", 0, kEmpty, kEither}},
      {kBackend | 'C', {response_CommandComplete, "BMSG_CommandComplete", 2, kAny, kEither}},
      {kBackend | 'H', {nullptr, "BMSG_CopyOutResponse", 0, kAny, kEither}},
      {kBackend | 'd', {response_CopyData, "BMSG_CopyData", 0, kAny, kEither}},
      {kBackend | 'c', {nullptr, "BMSG_CopyDone", 0, kEmpty, kEither}},
      {kBackend | 'G', {nullptr, "BMSG_CopyInResponse", 0, kAny, kEither}},
      {'d', {nullptr, "FMSG_CopyData", 0, kAny, kEither}},
      {'c', {request_CopyDone, "FMSG_CopyDone", 0, kAny, kEither}},
      {'H', {request_Flush, "FMSG_Flush", 0, kEmpty, kEither}},
      {'F', {request_FunctionCall, "FMSG_FunctionCall", 10, kAny, kSimpleOnly}},
      {kBackend | 'V', {response_FunctionCallResponse, "BMSG_FunctionCallResponse", 0, kAny, kSimpleOnly}},
      {kBackend | 'A', {response_NotificationResponse, "BMSG_NotificationResponse", 7, kAny, kEither}},
  };
  return kEntries;
}

}  // namespace

// Built at start-up, so that the lookup of every message tests no guard.
const std::array<const handlerType*, 0x200> internal::messageIndex = [] {
  std::array<const handlerType*, 0x200> a{};
  // Every key is below 0x200, since a type byte is at most 0xFF plus kBackend. A repeated key
  // would silently overwrite the earlier pointer; the tests check that keys are unique.
  for (const auto& [key, h] : entries()) a[key] = &h;
  return a;
}();

void internal::ignoreMessage(PostgreSQLConnectionState&, std::span<const uint8_t>) {}

const std::array<internal::MessageSlot, 0x200> internal::messageSlots = [] {
  std::array<internal::MessageSlot, 0x200> a{};
  for (const auto& [key, h] : entries()) {
    internal::MessageSlot& s = a[key];
    if (h.handler != nullptr) s.handler = h.handler;
    s.minLen = uint16_t(h.minArgLen);
    // lenSpan makes one wrapping compare do both bounds. For 'B' (min 8, kAny) it is UINT32_MAX -
    // 8: n = 7 wraps to UINT32_MAX and fails, n = 8 gives 0 and passes. For kBackend|'K' (8, 8)
    // and for every kEmpty entry (min 0) it is 0, so only the minimum passes.
    s.lenSpan = h.maxArgLen == kEmpty ? 0
                : h.maxArgLen == kAny ? UINT32_MAX - s.minLen
                                      : uint32_t(h.maxArgLen) - s.minLen;
    s.row = key == 'd' || key == (kBackend | 'D') || key == (kBackend | 'd');
    // This is only set for keys in the list. Keys outside it keep false, as the tests expect.
    s.syncGated = key < kBackend && key != 'S' && key != 'X';
  }
  for (size_t key = 0; key < a.size(); ++key) {
    internal::MessageSlot& s = a[key];
    // Type byte 0 is no typed message: never taken.
    if ((key & 0xFF) == 0) continue;
    // The header's length field counts its own 4 bytes, so taking starts at 4 + minLen. framedSpan
    // is how far beyond that the framing still allows. For 'B', takeLow is 12, and a length is
    // taken from 12 up to kMaxTypedLength.
    const uint32_t framedSpan = kMaxTypedLength - 4 - s.minLen;
    s.takeLow = 4 + uint32_t(s.minLen);
    // The + 1 turns the largest accepted offset into a count. For 'X' (kEmpty) this gives
    // takeCount 1, so only length 4 is taken. Keys skipped above keep takeCount 0, so Takes is
    // false for every length.
    s.takeCount = std::min(s.lenSpan, framedSpan) + 1;
  }
  return a;
}();

std::string_view msgName(PostgreSQLMsgType key) {
  // This goes through messageHandler's bounds check, so any key of 0x200 or more also yields "?".
  const handlerType* h = messageHandler(key);
  return h ? h->name : std::string_view("?");
}

// This returns the same vector that messageIndex points into, so messageHandler(key) equals the
// address of the listed entry.
const std::vector<std::pair<PostgreSQLMsgType, handlerType>>& messageHandlerEntries() { return entries(); }

}  // namespace zr::agents::proto::pgsql
