#pragma once
// The decoder's query-event record and the lazily produced text of a bound statement.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "agents/proto/query/query.h"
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

inline constexpr uint16_t kFlagCursorOp = 0x8000;
// Every duration that could not be measured, or measured 0 or less.
inline constexpr Duration kUnmeasured{1000};

// One decoded statement execution. The decoder fills it while its command is pending; once sent
// it is read-only, except for the one-time production of the text of a bound statement, which the
// first consumer to ask for it makes under textMu_.
class QueryEvent final : public query::QueryEvent {
 public:
  uint64_t query = 0;
  std::string database;
  std::string origin;
  std::string user;
  std::string applicationName;
  std::string action;
  std::string verb;
  std::string errors;
  Time timestamp{};
  pgsql::Duration duration{0};
  uint64_t affectedRows = 0;
  uint32_t warnings = 0;
  uint32_t connectionId = 0;
  uint16_t flags = 0;
  bool truncated = false;
  // Where the slow-query threshold is read; none: the default threshold.
  const DecoderRuntime* runtime = nullptr;
  std::string textEmptyReason;

  // The digest and tags are the event's own, or shared with the prepared statement the event
  // executes (owner keeps them alive; they never change): no copy per execution.
  void setDigest(std::string_view d) {
    digest_.assign(d);
    sharedDigest_ = nullptr;
  }
  void setTags(std::vector<Tag> t) {
    tags_ = std::move(t);
    sharedTags_ = nullptr;
  }
  // ownerBytes: about how much the owner holds (a record in the pool keeps its owner; see reset).
  void share(std::shared_ptr<const void> owner, const std::string* digest, const std::vector<Tag>* tags,
             size_t ownerBytes = 0) {
    owner_ = std::move(owner);
    ownerBytes_ = ownerBytes;
    sharedDigest_ = digest;
    sharedTags_ = tags;
  }
  // The tags to change: a shared list is copied first.
  std::vector<Tag>& ownTags() {
    if (sharedTags_ != nullptr) {
      tags_ = *sharedTags_;
      sharedTags_ = nullptr;
    }
    return tags_;
  }

  // Clears every field for reuse; string capacity is kept unless large. Runs on the decoder's
  // task when the record is taken again: the consumer that let go of it only read it, so its
  // cache lines (and the count of the statement it shared) need not come back from the
  // consumer's core modified.
  void reset();
  // Whether the record holds big buffers or a big owner, which it must not keep while pooled: it
  // is then cleared when given back after all. Reads only.
  bool holdsLarge() const;
  // Asks for the record's memory ahead of its reuse: it was last touched on a consumer's core.
  void prefetch() const;

  // The text as decoded.
  void assignText(std::string_view t) { text_.assign(t); }
  const std::string& rawText() const { return text_; }
  // The text is made on first use from the statement (kept alive by the owner given to share)
  // and the Bind's values.
  void setBound(prepStmtInfo* stmt, const BoundValues& v) {
    boundStmt_ = stmt;
    bound_.data.assign(v.data.begin(), v.data.end());
    bound_.count = v.count;
    bound_.valid = true;
    pendingText_.store(true, std::memory_order_relaxed);
  }
  bool hasPendingText() const { return pendingText_.load(std::memory_order_acquire); }

  // The malformed-query rule: an event whose one error is a syntax-type SQLSTATE is reported
  // under a fixed identifier and digest.
  void Sanitize();

  const std::string& Action() const override { return action; }
  uint64_t AffectedRows() const override { return affectedRows; }
  const std::string& ApplicationName() const override { return applicationName; }
  bool BadIndexFlag() const override { return false; }
  std::string ConnectionId() const override;
  const std::string& Database() const override { return database; }
  const std::string& Digest() const override { return sharedDigest_ ? *sharedDigest_ : digest_; }
  bool DigestIsTruncated() const override { return truncated; }
  query::Duration Duration() const override { return duration; }
  const std::string& Error() const override { return errors; }
  uint64_t ExaminedRows() const override { return 0; }
  bool IsBlacklisted() const override { return false; }
  bool IsCursorOp() const override { return (flags & kFlagCursorOp) != 0; }
  query::Duration LockTime() const override { return query::Duration(0); }
  bool NoIndexFlag() const override { return false; }
  const std::string& Origin() const override { return origin; }
  uint64_t QueryID() const override { return query; }
  uint64_t SentRows() const override { return 0; }
  bool SlowQueryFlag() const override;
  const std::vector<Tag>& Tags() const override { return sharedTags_ ? *sharedTags_ : tags_; }
  const std::string& Text() const override;
  // A bound statement's text that turns out to hold a password is withheld when it is made, so
  // the reason waits for the text.
  const std::string& TextEmptyReason() const override;
  bool TextIsEmpty() const override;
  Time Timestamp() const override { return timestamp; }
  const std::string& User() const override { return user; }
  const std::string& Verb() const override { return verb; }
  uint32_t Warnings() const override { return warnings; }

 private:
  std::string digest_;
  std::vector<Tag> tags_;
  std::shared_ptr<const void> owner_;
  size_t ownerBytes_ = 0;
  const std::string* sharedDigest_ = nullptr;
  const std::vector<Tag>* sharedTags_ = nullptr;
  mutable platform::sync::Mutex textMu_;
  mutable std::atomic<bool> pendingText_{false};
  mutable std::string text_;
  mutable bool boundWithheld_ = false;  // written under textMu_ before pendingText_ clears
  prepStmtInfo* boundStmt_ = nullptr;
  mutable BoundValues bound_;
};

using EventPtr = std::shared_ptr<QueryEvent>;

// SQLSTATEs of syntax-type errors, whose events Sanitize rewrites.
bool isMalformedQueryErrorCode(std::string_view code);
// The identifiers of the two fixed digests.
uint64_t malformedQueryID();
uint64_t unknownPreparedStatementID();

}  // namespace zr::agents::proto::pgsql
