#include "agents/proto/pgsql/event.h"

#include <string>

#include "agents/proto/pgsql/logging.h"
#include "agents/proto/pgsql/settings.h"
#include "agents/proto/pgsql/state.h"
#include "agents/common/common.h"
#include "core/telemetry/telemetry.h"

namespace zr::agents::proto::pgsql {

namespace {

constexpr Duration kMaxFirstResponseDelay = std::chrono::seconds(1);

int64_t nonNegative(int64_t v) { return v < 0 ? 0 : v; }

}  // namespace

bool isMalformedQueryErrorCode(std::string_view code) {
  static constexpr std::string_view kCodes[] = {"22019", "22025", "22P06", "3F000", "42000", "42601", "42602", "42622"};
  for (auto c : kCodes)
    if (c == code) return true;
  return false;
}

uint64_t malformedQueryID() { return common::MalformedQueryID; }

uint64_t unknownPreparedStatementID() { return common::UnknownPreparedStatementID; }

void QueryEvent::Sanitize() {
  if (!isMalformedQueryErrorCode(errors)) return;
  query = malformedQueryID();
  digest = "malformed query";
  verb = "unknown";
  tags.clear();
  truncated = false;
}

std::string QueryEvent::ConnectionId() const { return connectionId == 0 ? std::string() : std::to_string(connectionId); }

bool QueryEvent::SlowQueryFlag() const { return duration > GetSlowQueryDuration(); }

const std::string& QueryEvent::Text() const {
  std::lock_guard<std::mutex> lock(textMu_);
  if (uncookedText_) {
    text_ = uncookedText_->String();
    uncookedText_.reset();
  }
  return text_;
}

bool QueryEvent::TextIsEmpty() const {
  std::lock_guard<std::mutex> lock(textMu_);
  return !uncookedText_ && text_.empty();
}

bool queryState::isUnnamedPrepareClose() const {
  return prepStmtName.empty() && (evt->action == "prepare" || evt->action == "close");
}

void queryState::onTruncate(PostgreSQLConnectionState& s) { s.sendEvent(false); }

EventPtr PostgreSQLConnectionState::newEvent() const {
  auto e = std::make_shared<QueryEvent>();
  e->database = database;
  e->origin = origin;
  e->user = user;
  e->applicationName = applicationName;
  e->connectionId = connectionId;
  e->timestamp = onRequestFinishTs;
  return e;
}

void PostgreSQLConnectionState::sendEvent(bool responseSeen) {
  if (pending.empty()) return;
  CommandPtr headCmd = pending.front();
  queryState* q = headCmd->query();
  if (q == nullptr) {
    removeFirstPending();
    return;
  }
  QueryEvent& e = *q->evt;
  if (headCmd->command == 'E') {
    if (prepStmtPortal* p = prepStmts.getPortal(q->portalName); p && p->suspended) e.flags |= kFlagCursorOp;
  }
  Duration d = kUnmeasured;
  if (responseSeen && onResponseFinishTs != Time{}) {
    d = onResponseFinishTs - e.timestamp;
    if (d <= Duration::zero()) d = kUnmeasured;
  } else if (responseSeen && onResponseStartTs != Time{}) {
    d = onResponseStartTs - e.timestamp;
    if (d <= Duration::zero() || d > kMaxFirstResponseDelay) d = kUnmeasured;
  }
  e.duration = d;
  if (!q->prepStmtVerb.empty()) e.verb = q->prepStmtVerb;
  if (e.affectedRows == 0) e.affectedRows = q->manualAffectedRows;
  if (TagWithConnIDLevel == 1) {
    e.tags.push_back(Tag{"CID", std::to_string(connectionId)});
  } else if (TagWithConnIDLevel != 0) {
    const int64_t startSecs =
        nonNegative(std::chrono::duration_cast<std::chrono::seconds>(connectionTs.time_since_epoch()).count());
    const int64_t tsNanos = nonNegative(e.timestamp.time_since_epoch().count());
    e.tags.push_back(Tag{"CID", core::telemetry::ScrubMetricNameComponent(std::to_string(connectionId) + "_" + origin + "_" +
                                               std::to_string(startSecs) + "_" + std::to_string(tsNanos))});
  }
  // A failed unnamed Parse is the only trace of a statement the server refused: it is sent.
  if (!q->isUnnamedPrepareClose() || !e.errors.empty()) {
    e.Sanitize();
    if (Events) Events->Send(q->evt);
  }
  q->evt.reset();
  // The head may have changed only if nothing removed it meanwhile; the send does not touch it.
  if (!pending.empty() && pending.front() == headCmd) removeFirstPending();
}

void PostgreSQLConnectionState::sendQueryEventOneshot(const EventPtr& evt) {
  Duration d = kUnmeasured;
  if (onResponseFinishTs != Time{}) {
    d = onResponseFinishTs - evt->timestamp;
    if (d <= Duration::zero()) d = kUnmeasured;
  }
  evt->duration = d;
  evt->Sanitize();
  if (Events) Events->Send(evt);
}

void PostgreSQLConnectionState::sendOlderEvents(Time limit) {
  std::deque<CommandPtr> kept;
  for (auto& cmd : pending) {
    queryState* q = cmd->query();
    if (q != nullptr && q->evt && q->evt->timestamp < limit) {
      if (!q->isUnnamedPrepareClose()) {
        q->evt->timestamp = onResponseFinishTs;
        sendQueryEventOneshot(q->evt);
      }
      kept.clear();
    } else {
      kept.push_back(std::move(cmd));
    }
  }
  pending = std::move(kept);
  onExtendedProtocol = !pending.empty();
}

}  // namespace zr::agents::proto::pgsql
