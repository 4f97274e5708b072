#include "agents/proto/pgsql/event.h"

#include <set>
#include <string>

#include "agents/common/common.h"
#include "agents/proto/pgsql/eventpool.h"
#include "agents/proto/pgsql/logging.h"
#include "agents/proto/pgsql/sensitive/sensitive.h"
#include "agents/proto/pgsql/settings.h"
#include "agents/proto/pgsql/state.h"
#include "core/telemetry/telemetry.h"
#include "platform/sync/lock.h"

namespace zr::agents::proto::pgsql {

using namespace std::string_view_literals;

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

void QueryEvent::sanitizeMalformed() {
  if (!isMalformedQueryErrorCode(errors)) return;
  query = malformedQueryID();
  setDigest("malformed query");
  verb = "unknown";
  setTags({});
  truncated = false;
}

const std::string& FixedText::intern(std::string_view v) {
  if (v.empty()) return kEmpty;
  for (const std::string& t : kKnown)
    if (t == v) return t;
  // Any other text is kept once for the process: records point at it.
  static platform::sync::Mutex mu;
  static auto* others = new std::set<std::string, std::less<>>();
  platform::sync::MutexLock lock(mu);
  auto it = others->find(v);
  if (it == others->end()) it = others->emplace(v).first;
  return *it;
}

namespace {
// Capacity is what makes reuse pay.
constexpr size_t kKeep = kEventKeptBytes;

const ConnIdentity& noIdentity() {
  static const ConnIdentity kNone;
  return kNone;
}
}  // namespace

const ConnIdentity& QueryEvent::ident() const { return identity ? *identity : noIdentity(); }

void QueryEvent::keepTags(std::vector<Tag>&& t) {
  cold().tags = std::move(t);
  coldTags_ = true;
}

std::vector<Tag>& QueryEvent::ownTags() {
  coldTags_ = true;
  if (tagsShared_) {
    tagsShared_ = false;
    cold().tags = stmt_->Tags;
  }
  return cold().tags;
}

const std::string& QueryEvent::Digest() const { return digestShared_ ? stmt_->Digest : digest_; }

const std::vector<Tag>& QueryEvent::Tags() const {
  static const std::vector<Tag> kNone;
  if (tagsShared_) return stmt_->Tags;
  return cold_ ? cold_->tags : kNone;
}

void QueryEvent::seal() {
  sealedLarge_ = holdsLargeNow();
  sealed_ = true;
}

bool QueryEvent::holdsLarge() const NO_THREAD_SAFETY_ANALYSIS {
  if (sealed_) return sealedLarge_ || text_.capacity() > kKeep;
  return holdsLargeNow();
}

bool QueryEvent::holdsLargeNow() const NO_THREAD_SAFETY_ANALYSIS {
  const std::string* strings[] = {&verb, &errors, &digest_, &text_};
  for (const std::string* s : strings)
    if (s->capacity() > kKeep) return true;
  if (stmt_ && stmt_->Text.size() + stmt_->Digest.size() > kKeep) return true;
  // A cold part left alone since the record was taken holds what it held when the record was
  // cleared, which kept nothing big: its line, mostly not in the cache, need not be read.
  return (coldTags_ || coldBound_) && cold_ && (cold_->bound.data.capacity() > kKeep || cold_->tags.capacity() > 64);
}

std::string QueryEvent::ConnectionId() const {
  return connectionId == 0 ? std::string() : std::to_string(connectionId);
}

bool QueryEvent::SlowQueryFlag() const {
  return duration > (runtime ? runtime->SlowQueryDuration() : kDefaultSlowQuery);
}

const std::string& QueryEvent::Text() const {
  if (!pendingText_.load(std::memory_order_acquire)) return finalText();
  platform::sync::MutexLock lock(textMu_);
  if (pendingText_.load(std::memory_order_relaxed)) {
    BoundValues& b = cold_->bound;
    text_ = prepStmtRebuilder(*stmt_, b.codes(), b.values(), b.count).String();
    // The values may be what holds the password: a connection string bound to dblink_connect($1).
    if (sensitive::QueryTextMayContainSensitiveData(text_)) {
      text_.clear();
      boundWithheld_ = true;
    }
    std::vector<uint8_t>().swap(b.data);
    pendingText_.store(false, std::memory_order_release);
  }
  return text_;
}

const std::string& QueryEvent::TextEmptyReason() const {
  static const std::string kSensitive = "sensitive-data";
  if (pendingText_.load(std::memory_order_acquire)) (void)Text();
  return withheld() ? kSensitive : textEmptyReason.str();
}

bool QueryEvent::TextIsEmpty() const {
  if (pendingText_.load(std::memory_order_acquire)) return false;
  return finalText().empty();
}

void queryState::onTruncate(PostgreSQLConnectionState& s) { s.sendEvent(false); }

void queryState::dropDeferred() { forgetDeferred(); }

IdentityPtr PostgreSQLConnectionState::clearedIdentity() {
  static const IdentityPtr kCleared = IdentityPtr::make(ConnIdentity{"unknown_database", "", "unknown_user", ""});
  return kCleared;
}

void PostgreSQLConnectionState::setOrigin(std::string_view o) {
  makeDeferredEvents();
  origin.assign(o);
  ConnIdentity id = *identity_;
  id.origin = origin;
  identity_ = IdentityPtr::make(std::move(id));
}

void PostgreSQLConnectionState::setLogin(std::string_view u, std::string_view d, std::string_view a) {
  makeDeferredEvents();
  identity_ = IdentityPtr::make(ConnIdentity{std::string(d), origin, std::string(u), std::string(a)});
}

void PostgreSQLConnectionState::makeDeferredEvent(queryState& q) {
  DeferredParse& d = q.parse;
  const prepStmtInfo& st = *d.stmt;
  EventPtr e = newEvent();
  e->timestamp = d.timestamp;
  e->assignText(st.Text);
  e->textEmptyReason = d.textEmptyReason;
  e->query = st.QueryId;
  e->verb = st.Verb;
  e->setDigest(st.Digest);
  e->truncated = st.DigestTrunc;
  e->setTags(st.Tags);
  e->action = FixedText::kPrepare;
  q.evt = std::move(e);
  q.forgetDeferred();
}

void PostgreSQLConnectionState::makeDeferredEvents() {
  for (runningCommand* c : pending)
    if (queryState* q = c->query(); q != nullptr && q->deferred) makeDeferredEvent(*q);
}

void PostgreSQLConnectionState::tagConnection(QueryEvent& e) const {
  if (decoder->settings.tagWithConnIDLevel == 1) {
    e.ownTags().push_back(Tag{"CID", std::to_string(connectionId)});
    return;
  }
  const int64_t startSecs =
      nonNegative(std::chrono::duration_cast<std::chrono::seconds>(connectionTs.time_since_epoch()).count());
  const int64_t tsNanos = nonNegative(e.timestamp.time_since_epoch().count());
  e.ownTags().push_back(
      Tag{"CID", core::telemetry::ScrubMetricNameComponent(std::to_string(connectionId) + "_" + origin + "_" +
                                                           std::to_string(startSecs) + "_" + std::to_string(tsNanos))});
}

void PostgreSQLConnectionState::sendEvent(bool responseSeen) {
  if (pending.empty()) return;
  runningCommand* headCmd = pending.front();
  const uint64_t serial = headCmd->serial;
  queryState* q = headCmd->query();
  if (q == nullptr) {
    removeFirstPending();
    return;
  }
  if (q->deferred) {
    // An unnamed Parse that got neither an error nor a warning: its event would not be sent.
    if (responseSeen) noteCompletion();
    q->forgetDeferred();
    finishFirstPending();
    return;
  }
  QueryEvent& e = *q->evt;
  // The lookup counts as a use of the portal's statement, also when the portal was never suspended.
  if (headCmd->command == 'E') {
    prepStmtPortal* p = prepStmts.getPortal(q->portalName, q->portal, q->portalRemovals);
    if (p && p->suspended && p->binding == q->portalBinding) e.flags |= kFlagCursorOp;
  }
  Duration d = kUnmeasured;
  // A pipelined command waits for the ones before it: the server spends its time on it from the
  // later of its arrival and their completion (as the answers tell it: by an earlier run).
  Time start = e.timestamp;
  if (headCmd->pipelined && completionFloorTs > start) start = completionFloorTs;
  if (responseSeen && onResponseFinishTs != Time{}) {
    d = onResponseFinishTs - start;
    if (d <= Duration::zero()) d = kUnmeasured;
  } else if (responseSeen && onResponseStartTs != Time{}) {
    d = onResponseStartTs - start;
    if (d <= Duration::zero() || d > kMaxFirstResponseDelay) d = kUnmeasured;
  }
  if (responseSeen) noteCompletion();
  e.duration = d;
  if (!q->prepStmtVerb.empty()) e.verb = q->prepStmtVerb;
  if (e.affectedRows == 0) e.affectedRows = q->manualAffectedRows;
  // A command sent before the login's answer was read has the backend's key only now.
  if (e.connectionId == 0) e.connectionId = connectionId;
  if (decoder->settings.tagWithConnIDLevel != 0) [[unlikely]]
    tagConnection(e);
  // A failed unnamed Parse is the only trace of a statement the server refused: it is sent.
  if (!q->isUnnamedPrepareClose() || !e.errors.empty()) {
    e.Sanitize();
    if (Events) emit(std::move(q->evt));
  }
  q->evt.reset();
  // The head is finished unless something removed it meanwhile; the send does not touch it.
  if (!pending.empty() && pending.front()->serial == serial) finishFirstPending();
}

void PostgreSQLConnectionState::sendQueryEventOneshot(const EventPtr& evt) {
  Duration d = kUnmeasured;
  if (onResponseFinishTs != Time{}) {
    d = onResponseFinishTs - evt->timestamp;
    if (d <= Duration::zero()) d = kUnmeasured;
  }
  evt->duration = d;
  evt->Sanitize();
  if (Events) emit(EventPtr(evt));
}

void PostgreSQLConnectionState::flushOutbox() {
  if (outbox_.empty()) {
    Events->Put(std::move(outFirst_));
    return;
  }
  Events->PutBatch(outbox_);
  outbox_.clear();
  // A burst's slots are not kept.
  if (outbox_.capacity() > kKeptOutbox) std::vector<query::QueryEventPtr>().swap(outbox_);
}

void PostgreSQLConnectionState::sendOlderEvents(Time limit) {
  CommandQueue kept;
  while (!pending.empty()) {
    CommandPtr cmd = pending.take_front();
    queryState* q = cmd->query();
    if (q != nullptr && q->hasEvent() && q->eventTime() < limit) {
      if (!q->isUnnamedPrepareClose()) {
        q->evt->timestamp = onResponseFinishTs;
        sendQueryEventOneshot(q->evt);
      }
      // What was kept before it was older still: it goes as well.
      while (!kept.empty()) {
        CommandPtr older = kept.take_front();
        recycle(older);
      }
      recycle(cmd);
    } else {
      kept.push_back(std::move(cmd));
    }
  }
  pending = std::move(kept);
}

}  // namespace zr::agents::proto::pgsql
