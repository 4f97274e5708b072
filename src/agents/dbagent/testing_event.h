/*
 * Makes a QueryEvent that tests, the fuzz target and the benchmark build by assigning public
 * fields and then pass on as a proto::query::QueryEvent. Each accessor returns its field. Defaults
 * describe a plain query: action "query", a duration of 1000, QueryID 1, and everything else zero,
 * false or empty.
 */
#pragma once
// A query event with every field settable, for the aggregator's tests, fuzz target and benchmark.
#include <memory>
#include <string>
#include <vector>

#include "agents/proto/query/query.h"

namespace zr::agents::dbagent::testing {

struct FakeEvent : proto::query::QueryEvent {
  std::string action = "query", application, database, digest, error, origin, text, emptyReason, user, verb;
  uint64_t affected = 0, examined = 0, sent = 0, id = 1;
  bool badIndex = false, truncated = false, blacklisted = false, cursor = false, noIndex = false, slow = false;
  proto::query::Duration duration{1000}, lock{0};
  std::vector<proto::query::Tag> tags;
  proto::query::Time timestamp{};
  uint32_t warnings = 0;

  const std::string& Action() const override { return action; }
  uint64_t AffectedRows() const override { return affected; }
  const std::string& ApplicationName() const override { return application; }
  bool BadIndexFlag() const override { return badIndex; }
  // ConnectionId has no field and is always empty, returned by value. The other text accessors
  // return references to the fields, so those stay valid only while this object lives.
  std::string ConnectionId() const override { return {}; }
  const std::string& Database() const override { return database; }
  const std::string& Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return truncated; }
  proto::query::Duration Duration() const override { return duration; }
  const std::string& Error() const override { return error; }
  uint64_t ExaminedRows() const override { return examined; }
  bool IsBlacklisted() const override { return blacklisted; }
  bool IsCursorOp() const override { return cursor; }
  proto::query::Duration LockTime() const override { return lock; }
  bool NoIndexFlag() const override { return noIndex; }
  const std::string& Origin() const override { return origin; }
  uint64_t QueryID() const override { return id; }
  uint64_t SentRows() const override { return sent; }
  bool SlowQueryFlag() const override { return slow; }
  const std::vector<proto::query::Tag>& Tags() const override { return tags; }
  const std::string& Text() const override { return text; }
  const std::string& TextEmptyReason() const override { return emptyReason; }
  // TextIsEmpty is derived from text, so it reads true by default. emptyReason is reported on its
  // own and does not affect it, so a test that wants an empty text with a reason sets both.
  bool TextIsEmpty() const override { return text.empty(); }
  proto::query::Time Timestamp() const override { return timestamp; }
  const std::string& User() const override { return user; }
  const std::string& Verb() const override { return verb; }
  uint32_t Warnings() const override { return warnings; }
};

}  // namespace zr::agents::dbagent::testing
