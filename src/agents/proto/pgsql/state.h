#pragma once
// The decoder's record of one TCP connection: its place in the request/response cycle, SSL
// negotiation, the identity its events carry, its prepared statements and its pending commands.
// One call at a time per connection (the sniffer's contract); the record has no lock.
#include <array>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/common/common.h"
#include "agents/proto/pgsql/event.h"
#include "agents/proto/pgsql/eventpool.h"
#include "agents/proto/pgsql/msgtable.h"
#include "agents/proto/pgsql/prepstmt.h"
#include "agents/proto/pgsql/settings.h"
#include "agents/proto/pgsql/sink.h"
#include "agents/proto/query/query.h"
#include "agents/proto/tcp/sniffer/handler.h"
#include "agents/proto/tcp/sniffer/reader.h"

namespace zr::agents::proto::pgsql {

enum PostgreSQLTransactionState : uint8_t {
  ST_INIT = 0,
  ST_RESET = 1,
  ST_REQ_PROCESSING = 2,
  ST_REQ_PROCESSED = 3,
  ST_RESP_PROCESSING = 4,
  ST_RESP_PROCESSED = 5,
  ST_TERMINATED = 6,
  ST_CORRUPTED = 7,
  ST_ENCRYPTED = 8,
};
// "ST_INIT" ... "ST_ENCRYPTED"; "" for other values.
std::string_view stateName(uint8_t state);

enum PostgreSQLSSLState : uint8_t {
  SSL_UNKNOWN = 0,
  SSL_REQUESTED = 1,
  SSL_PLAIN = 2,
  SSL_ENCRYPTED = 3,
};

using errorCallbackType = bool (*)(PostgreSQLConnectionState&, std::string_view code, std::string_view severity,
                                   std::string_view message);
using completionCallbackType = void (*)(PostgreSQLConnectionState&, std::string_view tag);

// The end-of-stream severity handed to an error callback when its command is flushed.
inline constexpr std::string_view kSeverityEOF = "ZREOFZR";

// What the event of an unnamed Parse takes, kept by its command until the event is needed: the
// server answers nearly every Parse with ParseComplete, and the event of an unnamed Parse is then
// not sent. An error or a warning makes it; the identity and backend key it would carry are the
// connection's, whose change makes it first (makeDeferredEvents).
struct DeferredParse {
  Time timestamp{};
  // The statement the Parse made: its text (as the statement text rule left it), digest, verb and
  // tags never change, so the event takes them from there instead of copies of its own.
  StmtPtr stmt;
  FixedText textEmptyReason;
};

// The parameters of a statement command, with the event being built.
struct queryState {
  EventPtr evt;
  std::string portalName;
  std::string prepStmtName;
  std::string prepStmtVerb;
  uint32_t manualAffectedRows = 0;
  uint64_t portalBinding = 0;  // the portal the name stood for when the Execute came
  // What the lookup of portalName found then, and the box's count of portal removals at the time.
  prepStmtPortal* portal = nullptr;
  uint64_t portalRemovals = 0;
  // An unnamed Parse whose event is not made yet: parse holds what it takes, evt is empty.
  bool deferred = false;
  DeferredParse parse;

  // Whether the command has its event, made or still deferred, and the event's request time.
  bool hasEvent() const { return evt || deferred; }
  Time eventTime() const { return evt ? evt->timestamp : parse.timestamp; }
  bool isUnnamedPrepareClose() const {
    return prepStmtName.empty() &&
           (deferred || evt->action.is(FixedText::kPrepare) || evt->action.is(FixedText::kClose));
  }
  // Sends the event with what it holds so far (end of the response stream).
  void onTruncate(PostgreSQLConnectionState& s);
  // Empties every field; the strings keep their buffers for the next use of the record.
  void clear() {
    evt.reset();
    portalName.clear();
    prepStmtName.clear();
    prepStmtVerb.clear();
    manualAffectedRows = 0;
    portalBinding = 0;
    portal = nullptr;
    portalRemovals = 0;
    // Taken by the answer before the record comes back, unless the answer never came.
    if (deferred) [[unlikely]]
      dropDeferred();
  }
  // Leaves no deferred event.
  void forgetDeferred() {
    deferred = false;
    parse.stmt.reset();
  }

 private:
  [[gnu::cold, gnu::noinline]] void dropDeferred();
};

struct pending_StartupMessage {
  std::string user;
  std::string database;
  std::string applicationName;
  std::string authMethod;
};

// One pending command. Records are reused (see newCommand): the parameters stay in place between
// uses, so a statement command fills the fields of the last one instead of building new ones.
struct runningCommand {
  PostgreSQLMsgType command = 0;
  errorCallbackType errorCallback = nullptr;
  completionCallbackType completionCallback = nullptr;
  // Sent while the server still answered earlier commands: its time runs from the completion of
  // the command before it when that comes after its own arrival.
  bool pipelined = false;
  // The connection's count of response runs when it was queued.
  uint64_t queuedAtResponseRun = 0;
  // Unique to each command newCommand hands out (a reused record gets a new one): a caller that
  // let the queue run code can tell whether the head is still the command it was.
  uint64_t serial = 0;
  // The next command of the queue that owns this one, or of the task's spare records.
  runningCommand* next = nullptr;

  // The statement's parameters, or the login's; null for a command of the other kind.
  queryState* query() { return kind_ == Kind::kQuery ? &query_ : nullptr; }
  pending_StartupMessage* startup() { return kind_ == Kind::kStartup ? &startup_ : nullptr; }
  // Makes this a statement command with empty parameters.
  queryState& setQuery() {
    if (kind_ != Kind::kNone) clearParams();
    kind_ = Kind::kQuery;
    return query_;
  }
  void setStartup(pending_StartupMessage v) {
    if (kind_ != Kind::kNone) clearParams();
    startup_ = std::move(v);
    kind_ = Kind::kStartup;
  }
  // Leaves no parameters (the event, if still held, is let go).
  void clearParams() {
    if (kind_ == Kind::kQuery) query_.clear();
    if (kind_ == Kind::kStartup) clearStartup();
    kind_ = Kind::kNone;
  }

 private:
  // Once per login: kept out of line so that recycling a statement command stays small.
  [[gnu::cold, gnu::noinline]] void clearStartup();
  enum class Kind : uint8_t { kNone, kQuery, kStartup };
  Kind kind_ = Kind::kNone;
  // Empty while kind_ is not theirs.
  queryState query_;
  pending_StartupMessage startup_;
};
using CommandPtr = std::unique_ptr<runningCommand>;

// Most commands one connection keeps waiting for their responses.
inline constexpr size_t kMaxPending = 4096;

// The key of the Sync marker queued when the client sends Sync in the extended protocol.
inline constexpr PostgreSQLMsgType kSyncMarker = 'S';

// Commands answered by a ReadyForQuery of their own: the Sync marker, Query, FunctionCall and the
// startup packet.
constexpr bool endsWithReadyForQuery(PostgreSQLMsgType c) {
  return c == kSyncMarker || c == 'Q' || c == 'F' || c == kStartupFamily;
}
// Commands of the extended query protocol.
constexpr bool extendedCommand(PostgreSQLMsgType c) { return c == 'P' || c == 'E' || c == kSyncMarker; }

// The pending commands, head first, in the order the client sent them: a list linked through the
// commands themselves, so that a connection without commands holds no memory and queueing or
// taking a command touches no other memory than the command and the queue. It counts its
// extended-protocol commands and the commands a ReadyForQuery answers, so that neither needs a
// walk. It owns its commands.
class CommandQueue {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = runningCommand*;
    using difference_type = std::ptrdiff_t;
    using pointer = runningCommand* const*;
    using reference = runningCommand* const&;
    const_iterator() = default;
    explicit const_iterator(runningCommand* c) : c_(c) {}
    reference operator*() const { return c_; }
    const_iterator& operator++() {
      c_ = c_->next;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      c_ = c_->next;
      return was;
    }
    bool operator==(const const_iterator&) const = default;

   private:
    runningCommand* c_ = nullptr;
  };

  CommandQueue() = default;
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;
  CommandQueue(CommandQueue&& o) noexcept { take(o); }
  CommandQueue& operator=(CommandQueue&& o) noexcept {
    if (this != &o) {
      clear();
      take(o);
    }
    return *this;
  }
  ~CommandQueue() { clear(); }

  bool empty() const { return head_ == nullptr; }
  size_t size() const { return size_; }
  // The entry itself may be read and changed, but not replaced: the counts follow the keys.
  runningCommand* front() const { return head_; }
  runningCommand* back() const { return tail_; }
  const_iterator begin() const { return const_iterator(head_); }
  const_iterator end() const { return const_iterator(); }
  size_t readyForQueryCount() const { return size_t(counts_ & kCountMask); }
  size_t extendedCount() const { return size_t(counts_ >> kExtendedShift); }
  void push_back(CommandPtr c) {
    runningCommand* r = c.release();
    r->next = nullptr;
    (tail_ != nullptr ? tail_->next : head_) = r;
    tail_ = r;
    ++size_;
    counts_ += counted(r->command);
  }
  // Removes the head and hands it over.
  CommandPtr take_front() {
    runningCommand* r = head_;
    head_ = r->next;
    if (head_ == nullptr) tail_ = nullptr;
    r->next = nullptr;
    --size_;
    counts_ -= counted(r->command);
    return CommandPtr(r);
  }
  void pop_front() { take_front(); }
  void clear() {
    while (head_ != nullptr) {
      runningCommand* r = head_;
      head_ = r->next;
      delete r;
    }
    tail_ = nullptr;
    size_ = 0;
    counts_ = 0;
  }

 private:
  // Both counts in one word, changed by one add: the commands a ReadyForQuery answers in the low
  // half, the extended-protocol ones in the high half (a queue holds at most kMaxPending).
  static constexpr unsigned kExtendedShift = 32;
  static constexpr uint64_t kCountMask = (uint64_t(1) << kExtendedShift) - 1;
  // What a command adds to the counts, by key below 128.
  static constexpr auto kCounted = [] {
    std::array<uint64_t, 128> t{};
    for (PostgreSQLMsgType c = 0; c < t.size(); ++c)
      t[c] = (endsWithReadyForQuery(c) ? 1 : 0) | (extendedCommand(c) ? uint64_t(1) << kExtendedShift : 0);
    return t;
  }();
  static uint64_t counted(PostgreSQLMsgType c) { return c < kCounted.size() ? kCounted[c] : 0; }
  // Takes o's commands over, leaving it empty.
  void take(CommandQueue& o) noexcept {
    head_ = std::exchange(o.head_, nullptr);
    tail_ = std::exchange(o.tail_, nullptr);
    size_ = std::exchange(o.size_, 0);
    counts_ = std::exchange(o.counts_, 0);
  }
  runningCommand* head_ = nullptr;
  runningCommand* tail_ = nullptr;
  size_t size_ = 0;
  uint64_t counts_ = 0;
};

using tcp::sniffer::DecoderConsumed;
using tcp::sniffer::DecoderNeedMore;
using tcp::sniffer::DecoderResponse;
using tcp::sniffer::DecoderStop;
using tcp::sniffer::Offset;
using tcp::sniffer::TcpReader;

class PostgreSQLConnectionState final : public tcp::sniffer::TcpConnectionHandler {
 public:
  PostgreSQLConnectionState() = default;
  ~PostgreSQLConnectionState() override { flushEvents(); }
  PostgreSQLConnectionState(const PostgreSQLConnectionState&) = delete;
  PostgreSQLConnectionState& operator=(const PostgreSQLConnectionState&) = delete;

  // --- The connection handler: one call at a time; a null reader ends that direction's bytes.
  void OnClear() override;
  void OnConninfo(const common::MetricAgentData&) override {}
  DecoderResponse OnRequest(Time ts, TcpReader* reader) override;
  void OnReset() override;
  DecoderResponse OnResponse(Time ts, TcpReader* reader) override;

  // --- Pending queue (head first). Responses answer the commands strictly in the order they were
  // sent, whichever protocol each belongs to.
  void setPendingOverwrite_simple(CommandPtr cmd);
  void setPending_simple(CommandPtr cmd);
  // Queues a command behind the ones sent before it.
  [[gnu::always_inline]] inline void addPending(CommandPtr cmd);
  // Queues a statement's command with its event and prepared-statement name and verb, built in
  // the pending record itself.
  void addStatementCommand(PostgreSQLMsgType key, errorCallbackType ecb, completionCallbackType ccb, EventPtr&& e,
                           std::string&& stmtName, std::string&& stmtVerb);
  inline void removeFirstPending();
  // The same, inline where a statement's answer finishes it.
  [[gnu::always_inline]] inline void finishFirstPending();
  void discardPendingAndSetSimpleProtocol();
  // After an error in the extended protocol the server skips everything up to the next Sync.
  void skipToSync();
  // Whether extended-protocol commands are pending.
  bool onExtendedProtocol() const { return pending.extendedCount() > 0; }

  // --- Events.
  void sendEvent(bool responseSeen);
  void sendQueryEventOneshot(const EventPtr& evt);
  void sendOlderEvents(Time limit);
  // A command was completed by the response run being decoded.
  void noteCompletion() {
    if (onResponseFinishTs != Time{}) lastCompletionTs = onResponseFinishTs;
  }
  // Hands the events finished so far to the sink in one batch; every handler call ends with it.
  void flushEvents() {
    if (outFirst_ || !outbox_.empty()) flushOutbox();
  }
  // A new event record carrying the connection's identity and request time.
  EventPtr newEvent() {
    return makeEvent(identity_, EventStart{connectionId, onRequestFinishTs, decoder->runtime.get()});
  }
  // Makes the deferred event of a pending unnamed Parse, as its Parse would have made it.
  void makeDeferredEvent(queryState& q);
  // Makes every deferred event of the pending commands: the identity or backend key they carry
  // is about to change.
  void makeDeferredEvents();

  void resetConnection();
  void clearConnection();

  runningCommand* head() { return pending.empty() ? nullptr : pending.front(); }
  // A cleared command record, reused from the finished ones of the decoding task when possible.
  inline CommandPtr newCommand(PostgreSQLMsgType key, errorCallbackType ecb, completionCallbackType ccb);

  // Fields, in the record's order.
  PostgreSQLTransactionState state = ST_INIT;
  PostgreSQLSSLState ssl = SSL_UNKNOWN;
  uint32_t serverVersion = 0;
  uint32_t connectionId = 0;
  // Each direction is decoded on its own: where its stream rests inside a message, if it does.
  Offset startingOffset;  // the request stream's
  Offset responseStartingOffset;
  bool requestInMessage = false;
  bool responseInMessage = false;
  // A direction whose message boundaries were lost is not decoded until the next reset.
  bool requestLost = false;
  bool responseLost = false;
  // The client sent Terminate while answers were still due: its later bytes are not decoded.
  bool clientTerminated = false;
  uint64_t onRequestCount = 0;
  uint64_t onResponseCount = 0;
  uint64_t resetCount = 0;
  Time connectionTs{};
  Time resetTs{};
  Time onRequestStartTs{};
  Time onRequestFinishTs{};
  Time onResponseStartTs{};
  Time onResponseFinishTs{};
  // Where the connection comes from, and who logged in: the identity block its events share. A
  // change makes a new block (sent events keep theirs).
  std::string origin;
  const std::string& user() const { return identity_->user; }
  const std::string& database() const { return identity_->database; }
  const std::string& applicationName() const { return identity_->applicationName; }
  void setOrigin(std::string_view o);
  void setLogin(std::string_view user, std::string_view database, std::string_view applicationName);
  prepStmtBox prepStmts;
  CommandQueue pending;
  // Where finished events go (the driver's ChannelSink); none drops them.
  EventSinkPtr Events;
  // The server is skipping the client's messages until its next Sync.
  bool skipUntilSync = false;
  // Response runs decoded so far; when the last command was completed by one, and by one before
  // the run being decoded (the server's answers go out in batches: commands completed within one
  // run cannot be told apart in time).
  uint64_t responseRuns = 0;
  Time lastCompletionTs{};
  Time completionFloorTs{};
  // A loss on this connection has been logged; later ones are only counted.
  bool lossLogged = false;
  // Bytes of a simple query too long to buffer whole still to skip: its head has been decoded.
  uint64_t skipRequestBytes = 0;
  // The settings and run-time values of the factory that made the record (never null); set
  // with setDecoder.
  std::shared_ptr<const Decoder> decoder;
  void setDecoder(std::shared_ptr<const Decoder> d);
  // The clock of resets (tests pass a fake one).
  platform::clock::Clock* clock = nullptr;

 private:
  // debug: whether debug lines were on as the handler call began.
  [[gnu::always_inline]] inline DecoderResponse processLoop(TcpReader& reader, PostgreSQLMsgType keyOffset, bool debug);
  // The general steps of a run, after index messages, the last ones taken from the packet by the
  // tight loop when afterTight.
  [[gnu::noinline]] DecoderResponse processRun(TcpReader& reader, PostgreSQLMsgType keyOffset, int index,
                                               bool afterTight, bool quiet);
  // One framed message through the table; false when the run must end here.
  [[gnu::always_inline]] inline bool dispatch(PostgreSQLMsgType key, uint8_t type, std::span<const uint8_t> payload,
                                              std::string_view direction, int index, int& runCount);
  // A direction's bytes no longer start where a message does (bytes dropped inside a message, a
  // resume position that no longer fits, a framing error): that direction is not decoded until
  // the next reset. The response side's pending commands are reported with what they hold.
  void lostMessageBoundary(bool request, std::string_view why);
  // Reports every pending command with what it holds, as its answer will not be read.
  void flushPendingTruncated();
  // The debug line telling how a message changed the pending queue.
  [[gnu::cold]] void logPendingChange(std::string_view direction, int index, size_t lenBefore,
                                      PostgreSQLMsgType lastBefore);

  // Events finished during the current handler call, in order: the first alone (most calls
  // finish one at most), the others behind it in the outbox. Inside the thread's burst, a channel
  // sink's events go to the burst at once: it holds them longer than the call would.
  void emit(EventPtr&& e) {
    e->seal();
    if (outbox_.empty()) {
      if (!outFirst_) {
        if (const EventChan& ch = Events->Channel(); ch && platform::chan::Burst::Open()) {
          platform::chan::Burst::Send(ch, query::QueryEventPtr(std::move(e)));
          return;
        }
        outFirst_ = std::move(e);
        return;
      }
      outbox_.push_back(std::move(outFirst_));
    }
    outbox_.push_back(std::move(e));
  }
  void flushOutbox();
  // The connection tag the settings ask for, added to the event's tags.
  [[gnu::cold, gnu::noinline]] void tagConnection(QueryEvent& e) const;
  query::QueryEventPtr outFirst_;
  std::vector<query::QueryEventPtr> outbox_;
  static constexpr size_t kKeptOutbox = 64;
  // Never null: a cleared connection shares one block of the defaults.
  IdentitySource identity_ = clearedIdentity();
  static IdentityPtr clearedIdentity();
  // Takes back a finished command for reuse on this task (cmd is left empty).
  [[gnu::always_inline]] inline void recycle(CommandPtr& cmd);
  // The queue is at its bound: its oldest command goes.
  [[gnu::cold, gnu::noinline]] void dropOldestPending();
};

// Commands still pending, without any answer, when their connection ended; process-wide.
extern std::atomic<uint64_t> unansweredCommands;

// What the decoder lost, by reason (self-metrics "agents.<agent>.decoder.<reason>.tput").
enum class Loss : uint8_t {
  DiscardedLostSync,     // "discarded_lost_sync": pending commands dropped when the decoder lost sync
  DiscardedQueueFull,    // "discarded_queue_full": the oldest pending command, at the queue's bound
  DiscardedUnanswered,   // "discarded_unanswered": pending with no answer when the connection ended
  DiscardedSkipped,      // "discarded_skipped": skipped by the server after an error, up to the Sync
  TruncatedResponse,     // "truncated_response_lost": reported without their answer, response bytes lost
  LostBoundaryRequest,   // "lost_boundary_request": the request stream lost its message boundaries
  LostBoundaryResponse,  // "lost_boundary_response"
  ResyncCorrupted,       // "resync_corrupted": decoding resumed at an exchange boundary after lost sync
  ResyncRequest,         // "resync_request": ... after the request stream lost its boundaries
  ResyncResponse,        // "resync_response"
};
// Counts n losses; the first loss of a connection is logged at WARN with its address (commands
// the server skipped after an error are counted where they are skipped, without a line).
void noteLoss(PostgreSQLConnectionState& s, Loss what, uint64_t n, std::string_view why);
// The count so far (tests).
uint64_t lossCount(Loss what);

// Marks the connection corrupted (pending queue emptied, simple mode) and logs the reason with the
// first payload bytes and the calling operation's name. Returns false, the answer an error
// callback gives for a lost command.
bool setCorrupted(PostgreSQLConnectionState& s, std::span<const uint8_t> payload, std::string_view reason,
                  const char* fn = __builtin_FUNCTION());

namespace internal {
// Finished command records of the decoding task, shared by its connections (an idle connection
// keeps none), linked through the records, and the count of records handed out. Trivially
// destroyed, so that a use tests no guard: the first record made on a thread has the records
// deleted when it ends (grow). Until then, and after, the list counts as full: a record finished
// on a thread that keeps none is deleted.
struct SpareCommands {
  static constexpr size_t kMax = 64;
  runningCommand* first = nullptr;
  size_t count = kMax;
  uint64_t issued = 0;
  // Adds a new record when none is left.
  [[gnu::cold, gnu::noinline]] void grow();
};
inline SpareCommands& spareCommands() {
  constinit thread_local SpareCommands spare;
  return spare;
}
}  // namespace internal

// The queue's calls are inline: each command passes through all of them.
inline CommandPtr PostgreSQLConnectionState::newCommand(PostgreSQLMsgType key, errorCallbackType ecb,
                                                        completionCallbackType ccb) {
  internal::SpareCommands& spare = internal::spareCommands();
  if (spare.first == nullptr) [[unlikely]]
    spare.grow();
  CommandPtr c(spare.first);
  spare.first = c->next;
  --spare.count;
  c->next = nullptr;
  c->command = key;
  c->errorCallback = ecb;
  c->completionCallback = ccb;
  c->pipelined = false;
  c->queuedAtResponseRun = 0;
  c->serial = ++spare.issued;
  return c;
}

inline void PostgreSQLConnectionState::recycle(CommandPtr& cmd) {
  if (!cmd) return;
  internal::SpareCommands& spare = internal::spareCommands();
  if (spare.count >= internal::SpareCommands::kMax) {
    cmd.reset();
    return;
  }
  // The callbacks stay: a spare record is not read, and newCommand sets them.
  cmd->clearParams();
  runningCommand* r = cmd.release();
  r->next = spare.first;
  spare.first = r;
  ++spare.count;
}

inline void PostgreSQLConnectionState::addPending(CommandPtr cmd) {
  // A connection whose responses are never seen must not grow without bound.
  if (pending.size() >= kMaxPending) [[unlikely]]
    dropOldestPending();
  // Sent behind a command a ReadyForQuery still has to answer, or while the server was answering
  // earlier ones: the client pipelines.
  cmd->pipelined =
      pending.readyForQueryCount() > 0 || (!pending.empty() && pending.front()->queuedAtResponseRun != responseRuns);
  cmd->queuedAtResponseRun = responseRuns;
  pending.push_back(std::move(cmd));
}

inline void PostgreSQLConnectionState::finishFirstPending() {
  if (pending.empty()) return;
  CommandPtr c = pending.take_front();
  recycle(c);
}

inline void PostgreSQLConnectionState::removeFirstPending() { finishFirstPending(); }

inline void PostgreSQLConnectionState::addStatementCommand(PostgreSQLMsgType key, errorCallbackType ecb,
                                                           completionCallbackType ccb, EventPtr&& e,
                                                           std::string&& stmtName, std::string&& stmtVerb) {
  CommandPtr cmd = newCommand(key, ecb, ccb);
  queryState& q = cmd->setQuery();
  q.evt = std::move(e);
  q.prepStmtName = std::move(stmtName);
  q.prepStmtVerb = std::move(stmtVerb);
  addPending(std::move(cmd));
}

// The settings with the run-time values the handlers share. Without runtime, a fixed one that
// lives to the end of the process: the default threshold, no digest-level flags.
std::shared_ptr<const Decoder> NewDecoder(DecoderSettings settings = {},
                                          std::shared_ptr<const DecoderRuntime> runtime = nullptr);

// A handler factory for the sniffer: one cleared decoder state per connection, all reading decoder
// and putting their events into sink.
tcp::sniffer::TcpConnectionHandlerFactory NewConnectionHandlerFactory(
    EventSinkPtr sink, std::shared_ptr<const Decoder> decoder = NewDecoder());
// The same, sending on the channel and waiting while it is full (a ChannelSink); a null channel
// drops the events.
tcp::sniffer::TcpConnectionHandlerFactory NewConnectionHandlerFactory(
    EventChan events, std::shared_ptr<const Decoder> decoder = NewDecoder());

}  // namespace zr::agents::proto::pgsql
