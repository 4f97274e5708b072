#pragma once
// The decoder's query-event record and the lazily produced text of a bound statement.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/proto/query/query.h"

namespace zr::agents::proto::pgsql {

using Time = platform::clock::Time;
using Duration = platform::clock::Duration;
using Tag = query::Tag;

// Makes a text when first asked (the rebuilt text of a bound prepared statement).
class TextProducer {
 public:
  virtual ~TextProducer() = default;
  virtual std::string String() = 0;
};
using TextProducerPtr = std::shared_ptr<TextProducer>;

inline constexpr uint16_t kFlagCursorOp = 0x8000;
// Every duration that could not be measured, or measured 0 or less.
inline constexpr Duration kUnmeasured{1000};

// One decoded statement execution. The decoder fills it while its command is pending; once sent
// it is read-only, except for the one-time production of the text, guarded by textMu_.
class QueryEvent final : public query::QueryEvent {
 public:
  uint64_t query = 0;
  std::string database;
  std::string origin;
  std::string user;
  std::string applicationName;
  std::string action;
  std::string verb;
  std::string digest;
  std::string errors;
  std::vector<Tag> tags;
  Time timestamp{};
  pgsql::Duration duration{0};
  uint64_t affectedRows = 0;
  uint32_t warnings = 0;
  uint32_t connectionId = 0;
  uint16_t flags = 0;
  bool truncated = false;
  std::string textEmptyReason;

  // The text as decoded; with a producer held, Text() replaces it on first use.
  void setText(std::string t) { text_ = std::move(t); }
  void setProducer(TextProducerPtr p) { uncookedText_ = std::move(p); }
  const std::string& rawText() const { return text_; }
  bool hasProducer() const { return uncookedText_ != nullptr; }

  // The malformed-query rule: an event whose one error is a syntax-type SQLSTATE is reported
  // under a fixed identifier and digest.
  void Sanitize();

  const std::string& Action() const override { return action; }
  uint64_t AffectedRows() const override { return affectedRows; }
  const std::string& ApplicationName() const override { return applicationName; }
  bool BadIndexFlag() const override { return false; }
  std::string ConnectionId() const override;
  const std::string& Database() const override { return database; }
  const std::string& Digest() const override { return digest; }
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
  const std::vector<Tag>& Tags() const override { return tags; }
  const std::string& Text() const override;
  const std::string& TextEmptyReason() const override { return textEmptyReason; }
  bool TextIsEmpty() const override;
  Time Timestamp() const override { return timestamp; }
  const std::string& User() const override { return user; }
  const std::string& Verb() const override { return verb; }
  uint32_t Warnings() const override { return warnings; }

 private:
  mutable std::mutex textMu_;
  mutable std::string text_;
  mutable TextProducerPtr uncookedText_;
};

using EventPtr = std::shared_ptr<QueryEvent>;

// SQLSTATEs of syntax-type errors, whose events Sanitize rewrites.
bool isMalformedQueryErrorCode(std::string_view code);
// The identifiers of the two fixed digests.
uint64_t malformedQueryID();
uint64_t unknownPreparedStatementID();

}  // namespace zr::agents::proto::pgsql
