#include "agents/proto/pgsql/msgtable.h"

#include <array>

#include "agents/proto/pgsql/handlers.h"

namespace zr::agents::proto::pgsql {

namespace {

using E = std::pair<PostgreSQLMsgType, handlerType>;
constexpr int64_t kEmpty = -1;
constexpr int64_t kAny = 0;

// In protocol areas: start-up and authentication; extended query; generic responses; simple
// query, copy and function call. COPY belongs to both query protocols: a COPY run through the
// extended protocol keeps its Execute.
const std::vector<E>& entries() {
  static const std::vector<E> kEntries = {
      {0x000, {request_MagicStuff, "FMSG_MagicStuff", 4, kAny, kSimpleOnly}},
      {0x152, {response_AuthenticationRequest, "BMSG_AuthenticationRequest", 4, kAny, kSimpleOnly}},
      {0x070, {request_PasswordMessage, "FMSG_PasswordMessage", 0, kAny, kSimpleOnly}},
      {0x058, {request_Terminate, "FMSG_Terminate", 0, kEmpty, kSimpleOnly}},

      {0x050, {request_Parse, "FMSG_Parse", 4, kAny, kExtendedOnly}},
      {0x053, {request_Sync, "FMSG_Sync", 0, kEmpty, kExtendedOnly}},
      {0x131, {response_ParseComplete, "BMSG_ParseComplete", 0, kEmpty, kExtendedOnly}},
      {0x042, {request_Bind, "FMSG_Bind", 8, kAny, kExtendedOnly}},
      {0x044, {nullptr, "FMSG_Describe", 2, kAny, kExtendedOnly}},
      {0x045, {request_Execute, "FMSG_Execute", 5, kAny, kExtendedOnly}},
      {0x132, {nullptr, "BMSG_BindComplete", 0, kEmpty, kExtendedOnly}},
      {0x16E, {nullptr, "BMSG_NoData", 0, kEmpty, kExtendedOnly}},
      {0x174, {nullptr, "BMSG_ParameterDescription", 2, kAny, kExtendedOnly}},
      {0x043, {request_Close, "FMSG_Close", 2, kAny, kExtendedOnly}},
      {0x133, {nullptr, "BMSG_CloseComplete", 0, kEmpty, kExtendedOnly}},
      {0x173, {response_PortalSuspended, "BMSG_PortalSuspended", 0, kEmpty, kExtendedOnly}},

      {0x145, {response_ErrorResponse, "BMSG_ErrorResponse", 7, kAny, kEither}},
      {0x153, {response_ParameterStatus, "BMSG_ParameterStatus", 2, kAny, kEither}},
      {0x14B, {response_BackendKeyData, "BMSG_BackendKeyData", 8, 8, kEither}},
      {0x14E, {response_NoticeResponse, "BMSG_NoticeResponse", 1, kAny, kEither}},

      {0x15A, {response_ReadyForQuery, "BMSG_ReadyForQuery", 1, 1, kEither}},
      {0x051, {request_Query, "FMSG_Query", 1, kAny, kSimpleOnly}},
      {0x154, {response_RowDescription, "BMSG_RowDescription", 2, kAny, kEither}},
      {0x144, {response_DataRow, "BMSG_DataRow", 0, kAny, kEither}},
      {0x149, {response_EmptyQueryResponse, "BMSG_EmptyQueryResponse", 0, kEmpty, kEither}},
      {0x143, {response_CommandComplete, "BMSG_CommandComplete", 2, kAny, kEither}},
      {0x148, {nullptr, "BMSG_CopyOutResponse", 0, kAny, kEither}},
      {0x164, {response_CopyData, "BMSG_CopyData", 0, kAny, kEither}},
      {0x163, {nullptr, "BMSG_CopyDone", 0, kEmpty, kEither}},
      {0x147, {nullptr, "BMSG_CopyInResponse", 0, kAny, kEither}},
      {0x064, {nullptr, "FMSG_CopyData", 0, kAny, kEither}},
      {0x063, {request_CopyDone, "FMSG_CopyDone", 0, kAny, kEither}},
      {0x048, {request_Flush, "FMSG_Flush", 0, kEmpty, kEither}},
      {0x046, {request_FunctionCall, "FMSG_FunctionCall", 10, kAny, kSimpleOnly}},
      {0x156, {response_FunctionCallResponse, "BMSG_FunctionCallResponse", 0, kAny, kSimpleOnly}},
      {0x141, {response_NotificationResponse, "BMSG_NotificationResponse", 7, kAny, kEither}},
  };
  return kEntries;
}

// Direct index by key: two directions of 256 type bytes.
const std::array<const handlerType*, 0x200>& index() {
  static const auto kIndex = [] {
    std::array<const handlerType*, 0x200> a{};
    for (const auto& [key, h] : entries()) a[key] = &h;
    return a;
  }();
  return kIndex;
}

}  // namespace

const handlerType* messageHandler(PostgreSQLMsgType key) { return key < 0x200 ? index()[key] : nullptr; }

std::string_view msgName(PostgreSQLMsgType key) {
  const handlerType* h = messageHandler(key);
  return h ? h->name : std::string_view("?");
}

const std::vector<std::pair<PostgreSQLMsgType, handlerType>>& messageHandlerEntries() { return entries(); }

}  // namespace zr::agents::proto::pgsql
