/*
 * Formats query events as CSV rows and appends them to a file through a buffered, mutex-guarded
 * writer. GoTimeText builds the time column from localtime_r fields, and AppendCsvRow quotes
 * fields by NeedsQuotes' rule. logQuery joins the time with the event's id, digest and text and
 * passes them to WriteRow. WriteRow renders into the reused row_ string and moves whole rows into
 * buf_, calling FlushLocked before a row would overflow cap_ and again once buf_ reaches cap_.
 * Close flushes under the same lock and sets fd_ to -1; after that, WriteRow and Flush return an
 * error.
 */
#include "agents/queryagent/querylog.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <array>

#include "log/log.h"
#include "platform/files/files.h"
#include "platform/gofmt/gofmt.h"

namespace zr::agents::queryagent {

// Floors t to whole seconds, so the nanosecond remainder stays in 0..999999999 even before the
// epoch. The seconds are rendered in the local zone through localtime_r, which follows the zone
// set by TZ.
std::string GoTimeText(platform::clock::Time t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const int64_t nanos = (t - secs).count();
  const time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm tm {};
  localtime_r(&tt, &tm);
  // tm_year counts years from 1900 and tm_mon counts months from 0, so both are shifted back to
  // calendar numbers.
  std::string out = platform::gofmt::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", int64_t{tm.tm_year} + 1900, tm.tm_mon + 1,
                                             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // Nine digits are written, then trailing zeros are dropped: 123456000 ns gives "123456" and 1
    // ns gives "000000001". When nanos is zero this whole part is skipped, so no dot appears.
    std::string frac = platform::gofmt::Sprintf("%09d", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  // tm_gmtoff is seconds east of UTC. Its magnitude is split into hours and minutes and the sign
  // is printed separately, so -28800 becomes "-0800" and 19800 becomes "+0530".
  const long off = tm.tm_gmtoff;
  const long a = off < 0 ? -off : off;
  out += platform::gofmt::Sprintf(" %s%02d%02d ", off < 0 ? "-" : "+", a / 3600, (a % 3600) / 60);
  // Go names a zone without an abbreviation by its offset.
  if (tm.tm_zone != nullptr && tm.tm_zone[0] != '\0') {
    out += tm.tm_zone;
  } else {
    // With no abbreviation the offset text is repeated as the zone name, giving for example "+0530
    // +0530".
    out += platform::gofmt::Sprintf("%s%02d%02d", off < 0 ? "-" : "+", a / 3600, (a % 3600) / 60);
  }
  return out;
}

namespace {

// An empty field never quotes, and the exact two-byte field \. always does. Any comma, double
// quote, CR or LF also forces quotes. The white-space test looks only at the leading bytes: ASCII
// spaces first, then a few multi-byte UTF-8 sequences compared byte by byte. A trailing space does
// not force quotes.
bool NeedsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  if (f.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  // Go tests the first rune with unicode.IsSpace.
  const unsigned char c = static_cast<unsigned char>(f[0]);
  if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') return true;
  if (f.size() >= 2 && c == 0xc2 &&
      (static_cast<unsigned char>(f[1]) == 0x85 || static_cast<unsigned char>(f[1]) == 0xa0))
    return true;
  if (f.size() >= 3 && c == 0xe1 && static_cast<unsigned char>(f[1]) == 0x9a &&
      static_cast<unsigned char>(f[2]) == 0x80)
    return true;
  if (f.size() >= 3 && c == 0xe3 && static_cast<unsigned char>(f[1]) == 0x80 &&
      static_cast<unsigned char>(f[2]) == 0x80)
    return true;
  if (f.size() >= 3 && c == 0xe2) {
    const unsigned char b1 = static_cast<unsigned char>(f[1]), b2 = static_cast<unsigned char>(f[2]);
    if (b1 == 0x80 && (b2 <= 0x8a || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf)) return true;
    if (b1 == 0x81 && b2 == 0x9f) return true;
  }
  return false;
}

}  // namespace

// Fields are joined by commas with no trailing comma, then one LF is written; an empty span gives
// just a line feed. A quoted field is wrapped in double quotes and each inner double quote is
// written twice.
void AppendCsvRow(std::string& out, std::span<const std::string_view> fields) {
  for (std::size_t i = 0; i < fields.size(); i++) {
    if (i > 0) out += ',';
    const std::string_view f = fields[i];
    if (!NeedsQuotes(f)) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      // Writes an extra quote before the original one, so one " inside a field becomes "".
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
}

zr::Result<std::shared_ptr<QueryLog>> QueryLog::Open(const std::string& path, int64_t bufferSize) {
  // In a directory other users may write (a query log in /tmp), what they planted there is refused.
  const platform::files::Opened o = platform::files::OpenGuarded(path, O_WRONLY | O_APPEND | O_CREAT, 0640);
  // A nonempty refusal reason takes precedence over errno. Both kinds of error are prefixed with
  // "open <path>: ".
  if (!o.refused.empty()) return Err(platform::gofmt::Sprintf("open %s: %s", path, o.refused));
  if (o.fd < 0) return Err(platform::gofmt::Sprintf("open %s: %s", path, ::strerror(o.err)));
  const int fd = o.fd;
  return std::shared_ptr<QueryLog>(new QueryLog(fd, bufferSize < 1 ? 4096 : static_cast<std::size_t>(bufferSize)));
}

QueryLog::~QueryLog() { Close(); }

// Writes buf_ in a loop until every byte is accepted, retrying after EINTR and moving past partial
// writes. On any other error, the bytes already written are erased from buf_, so a later flush
// resumes at the first unwritten byte instead of writing them twice. A closed log fails even when
// buf_ is empty.
zr::Status QueryLog::FlushLocked() {
  if (fd_ < 0) return Err("query log closed");
  std::size_t done = 0;
  while (done < buf_.size()) {
    const ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      buf_.erase(0, done);
      return Err(::strerror(e));
    }
    done += static_cast<std::size_t>(n);
  }
  buf_.clear();
  return {};
}

zr::Status QueryLog::WriteRow(std::span<const std::string_view> fields) {
  platform::sync::MutexLock lock(mu_);
  if (fd_ < 0) return Err("query log closed");
  row_.clear();
  AppendCsvRow(row_, fields);
  // Whole rows only: a row that does not fit flushes what is buffered first.
  if (buf_.size() + row_.size() > cap_ && !buf_.empty()) {
    // On failure the new row is not appended, and the unwritten remainder stays in buf_ for the
    // next flush.
    if (auto s = FlushLocked(); !s) return s;
  }
  buf_ += row_;
  // After a successful call, buf_ therefore holds fewer than cap_ bytes.
  if (buf_.size() >= cap_) return FlushLocked();
  return {};
}

zr::Status QueryLog::Flush() {
  platform::sync::MutexLock lock(mu_);
  return FlushLocked();
}

// A second Close returns at once because fd_ is already -1. A failed final flush is ignored and
// the descriptor is closed anyway, discarding what stayed in buf_.
void QueryLog::Close() {
  platform::sync::MutexLock lock(mu_);
  if (fd_ < 0) return;
  (void)FlushLocked();
  ::close(fd_);
  fd_ = -1;
}

void logQuery(QueryLog& log, const proto::query::QueryEvent& event) {
  const std::string when = GoTimeText(event.Timestamp());
  const std::string id = std::to_string(event.QueryID());
  const std::array<std::string_view, 4> fields = {when, id, event.Digest(), event.Text()};
  // A failed write is reported only at DEBUG, and the caller gets no error.
  if (!log.WriteRow(fields)) log::Debugf("Couldn't log query %v", event.QueryID());
}

}  // namespace zr::agents::queryagent
