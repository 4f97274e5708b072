#include <cctype>
#include <string>

#include "agents/proto/pgsql/logging.h"
#include "agents/proto/pgsql/state.h"

namespace zr::agents::proto::pgsql {

namespace internal {
std::string offsetText(const Offset& o) {
  return "{" + std::to_string(o.packetIx) + " " + std::to_string(o.packetOffset) + "}";
}
}  // namespace internal

std::string_view stateName(uint8_t s) {
  static constexpr std::string_view kNames[] = {"ST_INIT",           "ST_RESET",           "ST_REQ_PROCESSING",
                                                "ST_REQ_PROCESSED",  "ST_RESP_PROCESSING", "ST_RESP_PROCESSED",
                                                "ST_TERMINATED",     "ST_CORRUPTED",       "ST_ENCRYPTED"};
  return s < std::size(kNames) ? kNames[s] : std::string_view();
}

namespace {

// Messages after which the loop logs per run rather than per message.
bool isRowMessage(PostgreSQLMsgType key) { return key == 0x064 || key == 0x144 || key == 0x164; }

// Bodies that may hold a password, an authentication exchange or a cancel key are never dumped.
bool secretBearing(PostgreSQLMsgType key) { return key == 0x000 || key == 0x070 || key == 0x14B || key == 0x152; }

// Big buffers are not kept for the connection's next message.
constexpr size_t kKeepBufferBytes = 64 * 1024;

}  // namespace

bool PostgreSQLConnectionState::dispatch(PostgreSQLMsgType key, uint8_t type, std::vector<uint8_t>& payload,
                                         std::string_view direction, int index, int& runCount) {
  const handlerType* h = messageHandler(key);
  if (h == nullptr) {
    if (std::isalnum(type)) {
      PG_DEBUGF("{%s} %s[%d] : UNHANDLED msgType=%c payloadLen=%d", origin, direction, index, char(type),
                payload.size());
    }
    return true;
  }
  if (!h->LengthOK(payload.size())) {
    setCorrupted(*this, secretBearing(key) ? std::span<const uint8_t>() : std::span<const uint8_t>(payload),
                 "invalid payload len for [" + std::string(h->name) + "], expected " + std::to_string(h->minArgLen) +
                     ".." + std::to_string(h->maxArgLen) + " and is " + std::to_string(payload.size()));
    return true;
  }
  if (isRowMessage(key)) {
    if (runCount == 0) PG_DEBUGF("{%s} %s[%d] handling msg [%s]", origin, direction, index, h->name);
    ++runCount;
  } else {
    if (runCount > 1) PG_DEBUGF("{%s} %s[%d] got %d DataRow/CopyData msg", origin, direction, index, runCount);
    PG_DEBUGF("{%s} %s[%d] handling msg [%s]", origin, direction, index, h->name);
    runCount = 0;
  }
  const size_t lenBefore = pending.size();
  const PostgreSQLMsgType lastBefore = pending.empty() ? 0 : pending.back()->command;
  if (h->opt == kSimpleOnly) {
    // A client speaking the simple protocol again is past the failed batch.
    if (key < kBackend) skipUntilSync = false;
    weCannotBeInExtProtocol_discard();
  } else if (h->opt == kExtendedOnly) {
    weMustBeInExtProtocol_discard();
  }
  if (skipUntilSync && h->opt == kExtendedOnly && key < kBackend && key != 'S') {
    // The server ignores these until the client's Sync: no statement, portal or command exists.
    PG_DEBUGF("{%s} %s[%d] skipped until Sync [%s]", origin, direction, index, h->name);
  } else if (h->handler != nullptr) {
    h->handler(*this, payload);
  }
  if (logx::DebugOn()) {
    const size_t lenAfter = pending.size();
    if (lenBefore == 0 && lenAfter > 0) {
      PG_DEBUGF("{%s} %s[%d] pending changed from nil to [%s] cnt=%d", origin, direction, index,
                msgName(pending.front()->command), lenAfter);
    } else if (lenBefore > 0 && lenAfter == 0) {
      PG_DEBUGF("{%s} %s[%d] pending changed from [%s] cnt=%d to nil", origin, direction, index, msgName(lastBefore),
                lenBefore);
    } else if (lenAfter > lenBefore) {
      PG_DEBUGF("{%s} %s[%d] added new pending [%s] cnt=%d", origin, direction, index,
                msgName(pending.back()->command), lenAfter);
    } else if (lenAfter < lenBefore) {
      PG_DEBUGF("{%s} %s[%d] lost %d pendings cnt=%d", origin, direction, index, lenBefore - lenAfter, lenAfter);
    } else if (lenAfter == 1 && lenBefore == 1 && pending.front()->command != lastBefore) {
      PG_DEBUGF("{%s} %s[%d] pending changed from [%s] to [%s]", origin, direction, index, msgName(lastBefore),
                msgName(pending.front()->command));
    }
  }
  if (payload.capacity() > kKeepBufferBytes) std::vector<uint8_t>().swap(payload);
  if (state == ST_TERMINATED) {
    clearConnection();
    return false;
  }
  return true;
}

void PostgreSQLConnectionState::lostMessageBoundary(std::string_view why) {
  PG_DEBUGF("{%s} ST_CORRUPTED: %s", origin, why);
  startingOffset.Reset();
  setCorrupted(*this, {}, why);
}

void PostgreSQLConnectionState::OnClear() {
  PG_DEBUGF("{%s} OnClear state %d %s", origin, int(state), stateName(state));
  clearConnection();
}

void PostgreSQLConnectionState::OnReset() {
  PG_DEBUGF("{%s} OnReset state %d %s", origin, int(state), stateName(state));
  resetConnection();
}

void PostgreSQLConnectionState::resetConnection() {
  startingOffset.Reset();
  onRequestCount = 0;
  onResponseCount = 0;
  ++resetCount;
  const Time now = (clock ? *clock : platform::clock::Real()).Now();
  resetTs = onRequestStartTs = onRequestFinishTs = onResponseStartTs = onResponseFinishTs = now;
  if (state != ST_ENCRYPTED) state = origin.empty() ? ST_INIT : ST_RESET;
}

void PostgreSQLConnectionState::clearConnection() {
  setPending_simple(nullptr);
  user = "unknown_user";
  database = "unknown_database";
  applicationName.clear();
  origin.clear();
  connectionId = 0;
  connectionTs = Time{};
  prepStmts.clear();
  state = ST_INIT;
  ssl = SSL_UNKNOWN;
  skipUntilSync = false;
  resetConnection();
}

}  // namespace zr::agents::proto::pgsql
