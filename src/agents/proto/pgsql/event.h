#pragma once
// The decoder's query-event record and the lazily produced text of a bound statement.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/proto/query/query.h"
#include "platform/sync/annotations.h"
#include "platform/sync/mutex.h"

namespace zr::agents::proto::pgsql {

using Time = platform::clock::Time;
using Duration = platform::clock::Duration;
using Tag = query::Tag;

struct prepStmtInfo;
class DecoderRuntime;

// What the text of an execution of a bound prepared statement is made from: the Bind message's
// format codes (one per value) followed by its section from the value count on.
struct BoundValues {
  std::vector<uint8_t> data;
  uint16_t count = 0;
  bool valid = false;  // false: no text can be made
  std::span<const uint8_t> codes() const { return {data.data(), std::min<size_t>(count, data.size())}; }
  std::span<const uint8_t> values() const {
    return std::span<const uint8_t>(data).subspan(std::min<size_t>(count, data.size()));
  }
};

// The first and the last w bytes of the n at f (w <= n <= 2w) copied to p: pieces of a fixed
// size, overlapping unless n is 2w.
template <size_t w>
void copyEnds(void* p, const void* f, size_t n) {
  std::memcpy(p, f, w);
  std::memcpy(static_cast<char*>(p) + n - w, static_cast<const char*>(f) + n - w, w);
}
// n bytes copied from f to p (apart). Verbs, names and a Bind's values, mostly at most 32
// bytes, go by two fixed-size pieces instead of a call to the block copy, which costs more than
// such a copy itself.
[[gnu::always_inline]] inline void copySmall(void* p, const void* f, size_t n) {
  if (n >= 16) {
    if (n > 32) {
      std::memcpy(p, f, n);
    } else {
      copyEnds<16>(p, f, n);
    }
  } else if (n >= 8) {
    copyEnds<8>(p, f, n);
  } else if (n >= 4) {
    copyEnds<4>(p, f, n);
  } else if (n >= 2) {
    copyEnds<2>(p, f, n);
  } else if (n == 1) {
    *static_cast<char*>(p) = *static_cast<const char*>(f);
  }
}
// v copied into s (v not inside s) by copySmall. The size handed to the writer is not read:
// g++ 12's resize_and_overwrite passes the grown capacity.
[[gnu::always_inline]] inline void copyInto(std::string& s, std::string_view v) {
  const size_t n = v.size();
  s.resize_and_overwrite(n, [v, n](char* p, size_t) {
    copySmall(p, v.data(), n);
    return n;
  });
}

inline constexpr uint16_t kFlagCursorOp = 0x8000;
// Every duration that could not be measured, or measured 0 or less.
inline constexpr Duration kUnmeasured{1000};

// The most a pooled record keeps of a buffer's capacity: a huge statement's buffers are not kept.
inline constexpr size_t kEventKeptBytes = 1024;

// Who a connection's events come from: made once at login (and again only when it changes), and
// shared by every event of the connection instead of copied into each.
struct ConnIdentity {
  std::string database;
  std::string origin;
  std::string user;
  std::string applicationName;
};

// A counted reference to an identity block. A pooled record keeps its block until it is taken
// again, and most records are taken by another connection than their last: the count is the
// block's own, one locked instruction each way, with no control block to go through.
class IdentityPtr {
 public:
  IdentityPtr() = default;
  IdentityPtr(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  static IdentityPtr make(ConnIdentity id) { return IdentityPtr(new Block{{1}, std::move(id)}); }
  IdentityPtr(const IdentityPtr& o) : b_(o.b_) { hold(b_); }
  IdentityPtr(IdentityPtr&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  IdentityPtr& operator=(const IdentityPtr& o) {
    hold(o.b_);
    drop(std::exchange(b_, o.b_));
    return *this;
  }
  IdentityPtr& operator=(IdentityPtr&& o) noexcept {
    drop(std::exchange(b_, std::exchange(o.b_, nullptr)));
    return *this;
  }
  ~IdentityPtr() { drop(b_); }

  const ConnIdentity& operator*() const { return b_->id; }
  const ConnIdentity* operator->() const { return &b_->id; }
  explicit operator bool() const { return b_ != nullptr; }
  bool operator==(const IdentityPtr& o) const { return b_ == o.b_; }
  bool operator==(std::nullptr_t) const { return b_ == nullptr; }
  // Holders of the block, a source's unused batch included (tests).
  uint32_t useCount() const { return b_ ? b_->refs.load(std::memory_order_relaxed) : 0; }

 private:
  // The count is written by the decoding task for every event while consumers read the names:
  // on a line of its own, the names' line is never taken back from a consumer's core.
  struct Block {
    alignas(64) std::atomic<uint32_t> refs;
    alignas(64) const ConnIdentity id;
  };
  explicit IdentityPtr(Block* b) : b_(b) {}
  // n holds at once: a source's batch.
  static void hold(Block* b, uint32_t n = 1) {
    if (b != nullptr) b->refs.fetch_add(n, std::memory_order_relaxed);
  }
  // The last holder's reads of the block come before its end, on whichever task lets go last.
  static void drop(Block* b, uint32_t n = 1) {
    if (b != nullptr && b->refs.fetch_sub(n, std::memory_order_acq_rel) == n) [[unlikely]]
      free(b);
  }
  [[gnu::noinline]] static void free(Block* b) { delete b; }
  Block* b_ = nullptr;
  friend class IdentitySource;
};

// A connection's own reference to its identity, which counts its events' holds ahead, a batch at a
// time: a new record takes one of the batch instead of a locked add of its own. The block's count
// includes the unused part of the batch until the source lets go of the block.
class IdentitySource {
 public:
  IdentitySource(IdentityPtr id) : id_(std::move(id)) {}  // NOLINT(google-explicit-constructor)
  // A copy starts without a batch: the batch is the source's own.
  IdentitySource(const IdentitySource& o) : id_(o.id_) {}
  IdentitySource& operator=(const IdentitySource& o) { return *this = o.id_; }
  IdentitySource& operator=(IdentityPtr id) {
    giveBack();
    id_ = std::move(id);
    return *this;
  }
  ~IdentitySource() { giveBack(); }

  const IdentityPtr& get() const { return id_; }
  const ConnIdentity& operator*() const { return *id_; }
  const ConnIdentity* operator->() const { return id_.operator->(); }
  // Makes dst hold this source's block; a block it holds already is kept as it is.
  void giveTo(IdentityPtr& dst) {
    IdentityPtr::Block* b = id_.b_;
    if (dst.b_ == b) return;
    if (b != nullptr) {
      if (batch_ == 0) [[unlikely]]
        takeBatch();
      --batch_;
    }
    IdentityPtr::drop(std::exchange(dst.b_, b));
  }

 private:
  static constexpr uint32_t kBatch = 64;
  void takeBatch() {
    IdentityPtr::hold(id_.b_, kBatch);
    batch_ = kBatch;
  }
  void giveBack() {
    if (batch_ != 0) IdentityPtr::drop(id_.b_, std::exchange(batch_, 0));
  }
  IdentityPtr id_;
  uint32_t batch_ = 0;  // holds counted in the block and not yet given to a record
};

// What a connection's new record starts with besides its identity: written by the reset itself
// instead of cleared there and written again.
struct EventStart {
  uint32_t connectionId = 0;
  Time timestamp{};
  const DecoderRuntime* runtime = nullptr;
};

// One of a few fixed texts (an action name, a reason), held as a pointer to its one copy: a
// record carries no string of its own for it. Assigned from literals.
class FixedText {
 public:
  // The texts the handlers set on every statement, taken without a search.
  enum Known : uint8_t { kQuery, kPrepare, kExecute, kClose, kSamplingDisabled, kSensitiveData, kKnownCount };
  FixedText() = default;
  FixedText& operator=(std::string_view v) {
    s_ = &intern(v);
    return *this;
  }
  const std::string& str() const { return *s_; }
  operator const std::string&() const { return *s_; }  // NOLINT(google-explicit-constructor)
  bool operator==(std::string_view v) const { return *s_ == v; }
  // The same as == with the known text, by its address: a known text is only ever held as its one copy.
  bool is(Known k) const { return s_ == &kKnown[k]; }
  bool empty() const { return s_->empty(); }
  void clear() { s_ = &kEmpty; }

  FixedText& operator=(Known k) {
    s_ = &kKnown[k];
    return *this;
  }

 private:
  static inline const std::string kKnown[kKnownCount] = {"query", "prepare",           "execute",
                                                         "close", "sampling-disabled", "sensitive-data"};
  static const std::string& intern(std::string_view v);
  static inline const std::string kEmpty;
  const std::string* s_ = &kEmpty;
};

// One decoded statement execution. The decoder fills it while its command is pending; once sent
// it is read-only, except for the one-time production of the text of a bound statement, which the
// first consumer to ask for it makes under textMu_. Records travel between the decoder's and the
// consumers' cores: each starts a cache line of its own, so none shares a line with a neighbour
// that another core writes.
class alignas(64) QueryEvent final : public query::QueryEvent {
 public:
  uint64_t query = 0;
  IdentityPtr identity;
  FixedText action;
  FixedText textEmptyReason;
  std::string verb;
  std::string errors;
  Time timestamp{};
  pgsql::Duration duration{0};
  uint64_t affectedRows = 0;
  // Where the slow-query threshold is read; none: the default threshold.
  const DecoderRuntime* runtime = nullptr;
  uint32_t warnings = 0;
  uint32_t connectionId = 0;
  uint16_t flags = 0;
  bool truncated = false;

  // The digest and tags are the event's own, or those of the prepared statement the event
  // executes (kept alive by the event; they never change): no copy per execution.
  void setDigest(std::string_view d) {
    digest_.assign(d);
    digestShared_ = false;
  }
  // The record's own digest buffer holding a copy of text, for the digester to write the digest
  // over in place (one copy of the text fewer than digesting a copy elsewhere); then keepDigest
  // with what it gave.
  std::span<uint8_t> digestBuffer(std::string_view text) {
    digest_.assign(text);
    digestShared_ = false;
    return {reinterpret_cast<uint8_t*>(digest_.data()), digest_.size()};
  }
  void keepDigest(std::string_view d) {
    if (d.data() == digest_.data() && d.size() <= digest_.size()) {
      digest_.resize(d.size());
    } else {
      digest_.assign(d);
    }
  }
  // By reference: most statements have no tags, and then nothing is built or moved.
  void setTags(std::vector<Tag>&& t) {
    tagsShared_ = false;
    if (!t.empty() || coldTags_) [[unlikely]]
      keepTags(std::move(t));
  }
  void setTags(const std::vector<Tag>& t) {
    tagsShared_ = false;
    if (!t.empty() || coldTags_) [[unlikely]]
      keepTags(std::vector<Tag>(t));
  }
  void share(const std::shared_ptr<prepStmtInfo>& stmt) {
    stmt_ = stmt;
    digestShared_ = tagsShared_ = stmt_ != nullptr;
  }
  void share(std::shared_ptr<prepStmtInfo>&& stmt) {
    stmt_ = std::move(stmt);
    digestShared_ = tagsShared_ = stmt_ != nullptr;
  }
  // The tags to change: a shared list is copied first.
  std::vector<Tag>& ownTags();

  // Clears every field for reuse; string capacity is kept unless large. Runs on the decoder's
  // task when the record is taken again: the consumer that let go of it only read it, so its
  // cache lines (and the count of the statement it shared) need not come back from the
  // consumer's core modified. The record's identity becomes id: one it holds already is kept
  // without touching its count. It starts with start.
  void reset(IdentitySource& id, const EventStart& start = {});
  // Whether the record holds big buffers or a big statement, which it must not keep while pooled:
  // it is then cleared when given back after all. Reads only.
  bool holdsLarge() const;
  // Notes, as the record is handed to the sink, whether it holds much: the consumer that lets go
  // of it then reads only this and the text, which is all that can grow after the send.
  void seal();

  // The text as decoded; the decoder's own, before the record is sent.
  void assignText(std::string_view t) NO_THREAD_SAFETY_ANALYSIS { text_.assign(t); }
  const std::string& rawText() const NO_THREAD_SAFETY_ANALYSIS { return text_; }
  // The text is made on first use from the shared statement (share comes first) and the Bind's
  // values.
  void setBound(const BoundValues& v) {
    BoundValues& b = cold().bound;
    b.data.resize(v.data.size());
    copySmall(b.data.data(), v.data.data(), v.data.size());
    b.count = v.count;
    b.valid = true;
    coldBound_ = true;
    pendingText_.store(true, std::memory_order_relaxed);
  }
  bool hasPendingText() const { return pendingText_.load(std::memory_order_acquire); }

  // The malformed-query rule: an event whose one error is a syntax-type SQLSTATE is reported
  // under a fixed identifier and digest. Only a lone five-character code can be one.
  void Sanitize() {
    if (errors.size() == 5) [[unlikely]]
      sanitizeMalformed();
  }

  const std::string& Action() const override { return action; }
  uint64_t AffectedRows() const override { return affectedRows; }
  const std::string& ApplicationName() const override { return ident().applicationName; }
  bool BadIndexFlag() const override { return false; }
  std::string ConnectionId() const override;
  const std::string& Database() const override { return ident().database; }
  const std::string& Digest() const override;
  bool DigestIsTruncated() const override { return truncated; }
  query::Duration Duration() const override { return duration; }
  const std::string& Error() const override { return errors; }
  uint64_t ExaminedRows() const override { return 0; }
  bool IsBlacklisted() const override { return false; }
  bool IsCursorOp() const override { return (flags & kFlagCursorOp) != 0; }
  query::Duration LockTime() const override { return query::Duration(0); }
  bool NoIndexFlag() const override { return false; }
  const std::string& Origin() const override { return ident().origin; }
  uint64_t QueryID() const override { return query; }
  uint64_t SentRows() const override { return 0; }
  bool SlowQueryFlag() const override;
  const std::vector<Tag>& Tags() const override;
  const std::string& Text() const override;
  // A bound statement's text that turns out to hold a password is withheld when it is made, so
  // the reason waits for the text.
  const std::string& TextEmptyReason() const override;
  bool TextIsEmpty() const override;
  Time Timestamp() const override { return timestamp; }
  const std::string& User() const override { return ident().user; }
  const std::string& Verb() const override { return verb; }
  uint32_t Warnings() const override { return warnings; }

 private:
  // What few events use, out of the record: made on first use and kept across reuse.
  struct Cold {
    std::vector<Tag> tags;
    BoundValues bound;  // read and freed under textMu_ once the record is sent
  };
  Cold& cold() {
    if (cold_ == nullptr) cold_ = std::make_unique<Cold>();
    return *cold_;
  }
  const ConnIdentity& ident() const;
  void sanitizeMalformed();
  [[gnu::noinline]] void keepTags(std::vector<Tag>&& t);
  // The part of reset for a record that may hold much or tags: what the common case skips.
  [[gnu::noinline]] void trim();
  bool holdsLargeNow() const;
  // The text once pendingText_ reads false: final, read without the lock.
  const std::string& finalText() const NO_THREAD_SAFETY_ANALYSIS { return text_; }
  bool withheld() const NO_THREAD_SAFETY_ANALYSIS { return boundWithheld_; }

  // From here to the text's capacity, one cache line: all that the consumer letting go of a
  // sealed record reads of it, so the decoder's next write of the record waits for one line only.
  bool digestShared_ = false;
  bool tagsShared_ = false;
  bool coldTags_ = false;   // the cold part's tags may hold something
  bool coldBound_ = false;  // the cold part's bound values were set since the record was taken
  bool sealed_ = false;
  bool sealedLarge_ = false;
  mutable std::atomic<bool> pendingText_{false};
  mutable bool boundWithheld_ GUARDED_BY(textMu_) = false;  // set before pendingText_ clears
  mutable platform::sync::Mutex textMu_;
  mutable std::string text_ GUARDED_BY(textMu_);
  std::string digest_;
  std::shared_ptr<prepStmtInfo> stmt_;
  std::unique_ptr<Cold> cold_;
};

// The record stays within four cache lines.
static_assert(sizeof(QueryEvent) <= 256);

using EventPtr = std::shared_ptr<QueryEvent>;

// SQLSTATEs of syntax-type errors, whose events Sanitize rewrites.
bool isMalformedQueryErrorCode(std::string_view code);
// The identifiers of the two fixed digests.
uint64_t malformedQueryID();
uint64_t unknownPreparedStatementID();

}  // namespace zr::agents::proto::pgsql
