#pragma once
// The read-only view of one decoded statement execution, as the query-metrics consumers see it.
// A sent event never changes again, except that its text may be produced once, on first request,
// by whichever consumer asks first; every accessor is safe to call from any task.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock/clock.h"

#include "core/digest/tags.h"

namespace zr::agents::proto::query {

using Tag = core::digest::Tag;
using Duration = platform::clock::Duration;
using Time = platform::clock::Time;

class QueryEvent {
 public:
  virtual ~QueryEvent() = default;
  virtual const std::string& Action() const = 0;
  virtual uint64_t AffectedRows() const = 0;
  virtual const std::string& ApplicationName() const = 0;
  virtual bool BadIndexFlag() const = 0;
  virtual std::string ConnectionId() const = 0;
  virtual const std::string& Database() const = 0;
  virtual const std::string& Digest() const = 0;
  virtual bool DigestIsTruncated() const = 0;
  virtual query::Duration Duration() const = 0;
  virtual const std::string& Error() const = 0;
  virtual uint64_t ExaminedRows() const = 0;
  virtual bool IsBlacklisted() const = 0;
  virtual bool IsCursorOp() const = 0;
  virtual query::Duration LockTime() const = 0;
  virtual bool NoIndexFlag() const = 0;
  virtual const std::string& Origin() const = 0;
  virtual uint64_t QueryID() const = 0;
  virtual uint64_t SentRows() const = 0;
  virtual bool SlowQueryFlag() const = 0;
  virtual const std::vector<Tag>& Tags() const = 0;
  // Produces the text on the first call when the event holds a producer.
  virtual const std::string& Text() const = 0;
  virtual const std::string& TextEmptyReason() const = 0;
  virtual bool TextIsEmpty() const = 0;
  virtual Time Timestamp() const = 0;
  virtual const std::string& User() const = 0;
  virtual const std::string& Verb() const = 0;
  virtual uint32_t Warnings() const = 0;
};

// Events that carry extra named byte fields (none of the PostgreSQL decoder's do).
class QueryEventInternal {
 public:
  virtual ~QueryEventInternal() = default;
  virtual std::map<std::string, std::string> Internal() const = 0;
};

// How events travel: shared, read-only, possibly seen by two consumers at once.
using QueryEventPtr = std::shared_ptr<const QueryEvent>;

}  // namespace zr::agents::proto::query
