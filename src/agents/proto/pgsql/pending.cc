// The pending queue: which command a response belongs to, and the error responses.
#include <string>

#include "agents/proto/pgsql/handlers.h"
#include "agents/proto/pgsql/logging.h"
#include "agents/proto/pgsql/state.h"
#include "agents/proto/pgsql/text.h"
#include "agents/proto/tcp/sniffer/losses.h"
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

namespace {

using tcp::sniffer::HandlerLossCounter;

// One counter per reason, in the order of Loss.
HandlerLossCounter lossCounters[] = {
    HandlerLossCounter("discarded_lost_sync"),     HandlerLossCounter("discarded_queue_full"),
    HandlerLossCounter("discarded_unanswered"),    HandlerLossCounter("discarded_skipped"),
    HandlerLossCounter("truncated_response_lost"), HandlerLossCounter("lost_boundary_request"),
    HandlerLossCounter("lost_boundary_response"),  HandlerLossCounter("resync_corrupted"),
    HandlerLossCounter("resync_request"),          HandlerLossCounter("resync_response"),
};

// Commands that make an event (the Sync marker and the startup packet make none).
size_t statementCount(const CommandQueue& q) {
  size_t n = 0;
  for (const auto& c : q)
    if (c->command != kSyncMarker) ++n;
  return n;
}

}  // namespace

void noteLoss(PostgreSQLConnectionState& s, Loss what, uint64_t n, std::string_view why) {
  if (n == 0) return;
  HandlerLossCounter& c = lossCounters[static_cast<size_t>(what)];
  c.Add(n);
  if (s.lossLogged) return;
  s.lossLogged = true;
  logx::Warnf("{%s} PostgreSQL decoding lost: %s (counted as %s; later losses on this connection are only counted)",
              s.origin, why, c.Name());
}

uint64_t lossCount(Loss what) { return lossCounters[static_cast<size_t>(what)].Load(); }

bool setCorrupted(PostgreSQLConnectionState& s, std::span<const uint8_t> payload, std::string_view reason,
                  const char* fn) {
  s.state = ST_CORRUPTED;
  noteLoss(s, Loss::DiscardedLostSync, statementCount(s.pending), reason);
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
// Deletes the spare records of its thread when the thread ends.
struct SpareCommandsRelease {
  internal::SpareCommands& spare;
  // The list starts empty: it keeps records from now on.
  explicit SpareCommandsRelease(internal::SpareCommands& s) : spare(s) { spare.count = 0; }
  SpareCommandsRelease(const SpareCommandsRelease&) = delete;
  SpareCommandsRelease& operator=(const SpareCommandsRelease&) = delete;
  // Records finished later on the thread (by other objects it destroys) are deleted.
  ~SpareCommandsRelease() {
    while (spare.first != nullptr) delete std::exchange(spare.first, spare.first->next);
    spare.count = internal::SpareCommands::kMax;
  }
};
}  // namespace

void internal::SpareCommands::grow() {
  // Made with the thread's first record, as the list itself would have been with a destructor.
  thread_local SpareCommandsRelease release{*this};
  auto* r = new runningCommand();
  r->next = first;
  first = r;
  ++count;
}

void runningCommand::clearStartup() { startup_ = {}; }

void PostgreSQLConnectionState::setPendingOverwrite_simple(CommandPtr cmd) {
  while (!pending.empty()) removeFirstPending();
  if (cmd) pending.push_back(std::move(cmd));
}

void PostgreSQLConnectionState::setPending_simple(CommandPtr cmd) {
  if (!pending.empty() && (pending.front()->command == 'Q' || pending.front()->command == 'F') &&
      pending.front()->errorCallback != nullptr) {
    PG_DEBUGF("{%s} will call ERR CB from setPending_simple", origin);
    runningCommand* first = pending.front();
    errorCallbackType cb = first->errorCallback;
    first->errorCallback = nullptr;
    cb(*this, "", cmd ? std::string_view() : kSeverityEOF, "");
    PG_DEBUGF("{%s} called ERR CB from setPending_simple", origin);
  }
  setPendingOverwrite_simple(std::move(cmd));
}

void PostgreSQLConnectionState::dropOldestPending() {
  PG_DEBUGF("{%s} pending queue full (%d): dropping [%s]", origin, pending.size(), msgName(pending.front()->command));
  if (pending.front()->command != kSyncMarker) noteLoss(*this, Loss::DiscardedQueueFull, 1, "pending queue full");
  removeFirstPending();
}

void PostgreSQLConnectionState::discardPendingAndSetSimpleProtocol() { setPendingOverwrite_simple(nullptr); }

void PostgreSQLConnectionState::skipToSync() {
  size_t skipped = 0;
  while (!pending.empty() && pending.front()->command != kSyncMarker) {
    ++skipped;
    removeFirstPending();
  }
  // The server's own rule, not a loss of the decoder's: counted, not logged.
  lossCounters[static_cast<size_t>(Loss::DiscardedSkipped)].Add(skipped);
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
  runningCommand* first = s.pending.front();
  // The callback may finish the command: the head is still this one only while its serial is.
  const uint64_t serial = first->serial;
  auto firstAtHead = [&] { return !s.pending.empty() && s.pending.front()->serial == serial; };
  if (first->command == kSyncMarker) {
    // An error at the implicit commit of Sync: every command before it has been answered.
    PG_DEBUGF("{%s} ErrorResponse at Sync. C=%s S=%s M=%s", s.origin, f.code, f.severity, f.message);
    return;
  }
  // An error in the extended protocol makes the server skip the client's messages up to its Sync.
  const bool extended = first->command == 'P' || first->command == 'E';
  if (first->errorCallback == nullptr) {
    PG_DEBUGF("{%s} ErrorResponse but no ERR CB. C=%s S=%s M=%s", s.origin, f.code, f.severity, f.message);
    s.removeFirstPending();
  } else {
    errorCallbackType cb = first->errorCallback;
    first->errorCallback = nullptr;
    PG_DEBUGF("{%s} ErrorResponse calling ERR CB with C=%s S=%s M=%s", s.origin, f.code, f.severity, f.message);
    if (cb(s, f.code, f.severity, f.message)) {
      if (firstAtHead()) first->errorCallback = cb;
      PG_DEBUGF("{%s} called ERR CB; was told to continue", s.origin);
      return;
    }
    PG_DEBUGF("{%s} called ERR CB; was told to abort", s.origin);
    if (firstAtHead()) s.removeFirstPending();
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
  queryState* q = h->query();
  if (q != nullptr && q->deferred) s.makeDeferredEvent(*q);
  if (q != nullptr && q->evt) {
    ++q->evt->warnings;
    PG_DEBUGF("{%s} NoticeResponse WARNING C=%s counted on [%x]", s.origin, f.code, q->evt->query);
  }
}

}  // namespace zr::agents::proto::pgsql
