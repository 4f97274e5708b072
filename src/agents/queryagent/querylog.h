#pragma once
// The CSV query log: one row per newly queued digest (time, decimal id, digest, text), rows
// quoted as Go's CSV writer quotes them, buffered and flushed once a second by the driver. One
// lock covers rows and flushes, and a row is never split between two writes to the file.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "agents/proto/query/query.h"
#include "platform/clock/clock.h"
#include "platform/error.h"
#include "platform/sync/annotations.h"
#include "platform/sync/lock.h"

namespace zr::agents::queryagent {

// Go's default text of a time in the local zone: "2024-05-01 10:00:00.123456 +0000 UTC".
std::string GoTimeText(platform::clock::Time t);

// Appends one CSV row (comma separated, ended by a line feed) to out. A field is quoted when it
// holds a comma, a double quote, CR or LF, begins with white space, or is exactly "\."; inside
// quotes a double quote is doubled; an empty field is never quoted.
void AppendCsvRow(std::string& out, std::span<const std::string_view> fields);

class QueryLog {
 public:
  // Opens path for appending (created with permission 0640); bufferSize below 1 means 4096.
  static zr::Result<std::shared_ptr<QueryLog>> Open(const std::string& path, int64_t bufferSize);
  ~QueryLog();
  QueryLog(const QueryLog&) = delete;
  QueryLog& operator=(const QueryLog&) = delete;

  zr::Status WriteRow(std::span<const std::string_view> fields) EXCLUDES(mu_);
  zr::Status Flush() EXCLUDES(mu_);
  // Flushes and closes; later rows fail.
  void Close() EXCLUDES(mu_);

 private:
  QueryLog(int fd, std::size_t bufferSize) : fd_(fd), cap_(bufferSize) {}
  zr::Status FlushLocked() REQUIRES(mu_);

  platform::sync::BlockingMutex mu_;
  int fd_ GUARDED_BY(mu_);
  std::size_t cap_;
  std::string buf_ GUARDED_BY(mu_);
  std::string row_ GUARDED_BY(mu_);  // reused row storage
};

// Writes the event's row: time, decimal id, digest, text. "Couldn't log query %v" at DEBUG when
// the write fails.
void logQuery(QueryLog& log, const proto::query::QueryEvent& event);

}  // namespace zr::agents::queryagent
