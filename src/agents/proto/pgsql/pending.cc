// The pending queue: which command a response belongs to, and the error responses.
#include <string>

#include "agents/proto/pgsql/handlers.h"
#include "agents/proto/pgsql/logging.h"
#include "agents/proto/pgsql/state.h"
#include "agents/proto/pgsql/text.h"
#include "platform/wire/cursor.h"

namespace zr::agents::proto::pgsql {

namespace {

std::string payloadExcerpt(std::span<const uint8_t> p) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < p.size() && i < 16; ++i) {
    hex += kHex[p[i] >> 4];
    hex += kHex[p[i] & 15];
  }
  return "pyld=[" + std::to_string(p.size()) + "][" + hex + "]";
}

}  // namespace

bool setCorrupted(PostgreSQLConnectionState& s, std::span<const uint8_t> payload, std::string_view reason,
                  const char* fn) {
  s.state = ST_CORRUPTED;
  s.setPendingOverwrite_simple(nullptr);
  s.skipUntilSync = false;
  if (logx::DebugOn()) {
    if (fn == nullptr || *fn == 0) {
      PG_DEBUGF("{%s} ERR=%s %s", s.origin, reason, payloadExcerpt(payload));
    } else {
      PG_DEBUGF("{%s} FN=%s ERR=%s %s", s.origin, fn, reason, payloadExcerpt(payload));
    }
  }
  return false;
}

namespace {

// Finished command records of the decoding task, shared by its connections: an idle connection
// keeps none.
constexpr size_t kSpareCommands = 64;
std::vector<CommandPtr>& spareCommands() {
  thread_local std::vector<CommandPtr> spare;
  return spare;
}

}  // namespace

CommandPtr PostgreSQLConnectionState::newCommand(PostgreSQLMsgType key, errorCallbackType ecb,
                                                 completionCallbackType ccb) {
  CommandPtr c;
  auto& spare = spareCommands();
  if (!spare.empty()) {
    c = std::move(spare.back());
    spare.pop_back();
  } else {
    c = std::make_shared<runningCommand>();
  }
  c->command = key;
  c->errorCallback = ecb;
  c->completionCallback = ccb;
  return c;
}

void PostgreSQLConnectionState::recycle(CommandPtr cmd) {
  // The shared Sync marker and commands a caller still holds are left alone.
  auto& spare = spareCommands();
  if (!cmd || cmd.use_count() != 1 || cmd->command == kSyncMarker || spare.size() >= kSpareCommands) return;
  cmd->params = std::monostate{};
  cmd->errorCallback = nullptr;
  cmd->completionCallback = nullptr;
  spare.push_back(std::move(cmd));
}

void PostgreSQLConnectionState::setPendingOverwrite_simple(CommandPtr cmd) {
  onExtendedProtocol = false;
  while (!pending.empty()) {
    recycle(std::move(pending.front()));
    pending.pop_front();
  }
  if (cmd) pending.push_back(std::move(cmd));
}

void PostgreSQLConnectionState::setPending_simple(CommandPtr cmd) {
  if (!pending.empty() && !onExtendedProtocol && pending.front()->errorCallback != nullptr) {
    PG_DEBUGF("{%s} will call ERR CB from setPending_simple", origin);
    CommandPtr first = pending.front();
    errorCallbackType cb = first->errorCallback;
    first->errorCallback = nullptr;
    cb(*this, "", cmd ? std::string_view() : kSeverityEOF, "");
    PG_DEBUGF("{%s} called ERR CB from setPending_simple", origin);
  }
  setPendingOverwrite_simple(std::move(cmd));
}

void PostgreSQLConnectionState::addPending_extended(CommandPtr cmd) {
  if (!pending.empty() && !onExtendedProtocol) setPending_simple(nullptr);
  onExtendedProtocol = true;
  // A connection whose responses are never seen must not grow without bound.
  if (pending.size() >= kMaxPending) {
    PG_DEBUGF("{%s} pending queue full (%d): dropping [%s]", origin, pending.size(), msgName(pending.front()->command));
    pending.pop_front();
  }
  pending.push_back(std::move(cmd));
}

void PostgreSQLConnectionState::removeFirstPending() {
  if (pending.empty()) return;
  recycle(std::move(pending.front()));
  pending.pop_front();
  if (pending.empty()) onExtendedProtocol = false;
}

void PostgreSQLConnectionState::discardPendingAndSetSimpleProtocol() { setPendingOverwrite_simple(nullptr); }

void PostgreSQLConnectionState::weCannotBeInExtProtocol_discard() {
  if (!onExtendedProtocol) return;
  if (!pending.empty()) {
    PG_DEBUGF("{%s} FAILED ASSUMPTION - weCannotBeInExtProtocol_discard [0]=%s", origin,
              msgName(pending.front()->command));
  }
  discardPendingAndSetSimpleProtocol();
}

void PostgreSQLConnectionState::weMustBeInExtProtocol_discard() {
  if (onExtendedProtocol) return;
  if (!pending.empty()) {
    PG_DEBUGF("{%s} FAILED ASSUMPTION - weMustBeInExtProtocol_discard [0]=%s", origin,
              msgName(pending.front()->command));
  }
  setPending_simple(nullptr);
  onExtendedProtocol = true;
}

void PostgreSQLConnectionState::skipToSync() {
  while (!pending.empty() && pending.front()->command != kSyncMarker) pending.pop_front();
  // Without a queued Sync the client has not sent it yet: what it sends before it is skipped too.
  if (pending.empty()) skipUntilSync = true;
}

namespace {

// The fields of an ErrorResponse or NoticeResponse. False when malformed (reason set).
struct ResponseFields {
  std::string_view code, severity, localizedSeverity, message;
  std::string_view reason;
  char badType = 0;
  bool shutdown = false;
};

bool readResponseFields(std::span<const uint8_t> p, ResponseFields& f, PostgreSQLConnectionState* s) {
  platform::wire::Cursor c(p);
  for (;;) {
    uint8_t type = 0;
    if (!c.U8(type)) {
      f.reason = "unexpected EOM";
      return false;
    }
    if (type == 0) break;
    std::string_view text;
    if (!c.CStr(text)) {
      f.reason = "unexpected EOM-%c";
      f.badType = char(type);
      return false;
    }
    switch (type) {
      case 'C':
        f.code = text;
        if (s != nullptr && (text == "57P01" || text == "57P02" || text == "57P03")) s->onResponseFinishTs = Time{};
        break;
      case 'S': f.localizedSeverity = text; break;
      case 'V': f.severity = text; break;
      case 'M': f.message = text; break;
      default: break;
    }
  }
  if (!c.AtEnd()) {
    f.reason = "extra data";
    return false;
  }
  // The non-localised severity (servers since 9.6) wins; older servers only send 'S'.
  if (f.severity.empty()) f.severity = f.localizedSeverity;
  return true;
}

}  // namespace

void response_ErrorResponse(PostgreSQLConnectionState& s, Payload payload) {
  ResponseFields f;
  if (!readResponseFields(payload, f, &s)) {
    std::string reason(f.reason);
    if (f.badType != 0) reason = "unexpected EOM-" + std::string(1, f.badType);
    setCorrupted(s, payload, reason);
    return;
  }
  if (s.pending.empty()) {
    PG_DEBUGF("{%s} ErrorResponse but no pending. C=%s S=%s M=%s", s.origin, f.code, f.severity, f.message);
    return;
  }
  CommandPtr first = s.pending.front();
  if (first->command == kSyncMarker) {
    // An error at the implicit commit of Sync: every command before it has been answered.
    PG_DEBUGF("{%s} ErrorResponse at Sync. C=%s S=%s M=%s", s.origin, f.code, f.severity, f.message);
    return;
  }
  const bool extended = s.onExtendedProtocol;
  if (first->errorCallback == nullptr) {
    PG_DEBUGF("{%s} ErrorResponse but no ERR CB. C=%s S=%s M=%s", s.origin, f.code, f.severity, f.message);
    s.removeFirstPending();
  } else {
    errorCallbackType cb = first->errorCallback;
    first->errorCallback = nullptr;
    PG_DEBUGF("{%s} ErrorResponse calling ERR CB with C=%s S=%s M=%s", s.origin, f.code, f.severity, f.message);
    if (cb(s, f.code, f.severity, f.message)) {
      if (!s.pending.empty() && s.pending.front() == first) first->errorCallback = cb;
      PG_DEBUGF("{%s} called ERR CB; was told to continue", s.origin);
      return;
    }
    PG_DEBUGF("{%s} called ERR CB; was told to abort", s.origin);
    if (!s.pending.empty() && s.pending.front() == first) s.removeFirstPending();
  }
  if (extended && s.state != ST_CORRUPTED) s.skipToSync();
}

void response_NoticeResponse(PostgreSQLConnectionState& s, Payload payload) {
  ResponseFields f;
  if (!readResponseFields(payload, f, nullptr)) {
    PG_DEBUGF("{%s} NoticeResponse malformed (%s)", s.origin, f.reason);
    return;
  }
  if (f.severity != "WARNING") return;
  runningCommand* h = s.head();
  if (h == nullptr) return;
  if (queryState* q = h->query(); q && q->evt) {
    ++q->evt->warnings;
    PG_DEBUGF("{%s} NoticeResponse WARNING C=%s counted on [%x]", s.origin, f.code, q->evt->query);
  }
}

}  // namespace zr::agents::proto::pgsql
