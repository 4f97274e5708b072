// Query events built field by field from the input go through the whole sampler: digest queue,
// CSV query log, the filter chain in its fixed order and the sample hand-over. Aborts when a
// sample's text is over its limit or not the start of the statement, when `Truncated` is not
// exactly "the text was cut", or when the query log does not read back as one row of four
// fields (time, decimal id, digest, text) per newly queued digest.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agents/queryagent/digests.h"
#include "agents/queryagent/filter/audit/audit.h"
#include "agents/queryagent/filter/audit_first/audit_first.h"
#include "agents/queryagent/filter/debug_queries/debug_queries.h"
#include "agents/queryagent/filter/pattern/pattern.h"
#include "agents/queryagent/querylog.h"
#include "agents/queryagent/sampler.h"
#include "log/log.h"
#include "platform/rand/rand.h"

namespace {

using namespace zr::agents::queryagent;
namespace query = zr::agents::proto::query;
using zr::platform::clock::Duration;
using zr::platform::clock::Time;

#define CHECK(cond)                                                                 \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

struct Input {
  const uint8_t* p;
  size_t n;
  // Long texts an input may still make: two cover every limit and a long row after another in
  // the query log's buffer; more would only copy tens of kilobytes each for nothing new.
  int longLeft = 2;
  bool Empty() const { return n == 0; }
  uint8_t Byte() {
    if (n == 0) return 0;
    n--;
    return *p++;
  }
  uint64_t Bytes(size_t k) {
    uint64_t v = 0;
    if (k > n) k = n;
    std::memcpy(&v, p, k);
    p += k;
    n -= k;
    return v;
  }
  // A field: up to 555 bytes from the input. The statement text and the digest (long set) may
  // also be a long text; nothing reads the other fields against a length, and formatting and
  // copying long ones would only slow every run.
  std::string Text(bool longText = false) {
    size_t len = Byte();
    if (len == 254 && longText && longLeft > 0) {
      longLeft--;
      // A long text: a short piece repeated, over either sample limit and the largest one.
      const size_t total = static_cast<size_t>(Bytes(2)) + (Byte() & 1) * 4096u;
      std::string s = Text();
      if (s.empty()) s = "x";
      // Doubling: a handful of copies however short the piece.
      s.reserve(total);
      while (s.size() < total) s.append(s, 0, std::min(s.size(), total - s.size()));
      s.resize(std::min(s.size(), total));
      return s;
    }
    if (len == 255) len = 300 + Byte();
    if (len > n) len = n;
    std::string s(reinterpret_cast<const char*>(p), len);
    p += len;
    n -= len;
    return s;
  }
};

// An event with every field the sampler reads; its position rides in ConnectionId so a sample
// names the event it came from.
struct FuzzEvent final : query::QueryEvent {
  std::string action = "query", application, database, digest, error, origin, text, emptyReason, user, verb, conn;
  uint64_t id = 1;
  bool truncated = false, blacklisted = false, cursor = false;
  query::Duration duration{1000};
  std::vector<query::Tag> tags;
  query::Time timestamp{};
  uint32_t warnings = 0;

  const std::string& Action() const override { return action; }
  uint64_t AffectedRows() const override { return 0; }
  const std::string& ApplicationName() const override { return application; }
  bool BadIndexFlag() const override { return false; }
  std::string ConnectionId() const override { return conn; }
  const std::string& Database() const override { return database; }
  const std::string& Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return truncated; }
  query::Duration Duration() const override { return duration; }
  const std::string& Error() const override { return error; }
  uint64_t ExaminedRows() const override { return 0; }
  bool IsBlacklisted() const override { return blacklisted; }
  bool IsCursorOp() const override { return cursor; }
  query::Duration LockTime() const override { return query::Duration{0}; }
  bool NoIndexFlag() const override { return false; }
  const std::string& Origin() const override { return origin; }
  uint64_t QueryID() const override { return id; }
  uint64_t SentRows() const override { return 0; }
  bool SlowQueryFlag() const override { return false; }
  const std::vector<query::Tag>& Tags() const override { return tags; }
  const std::string& Text() const override { return text; }
  const std::string& TextEmptyReason() const override { return emptyReason; }
  bool TextIsEmpty() const override { return text.empty(); }
  query::Time Timestamp() const override { return timestamp; }
  const std::string& User() const override { return user; }
  const std::string& Verb() const override { return verb; }
  uint32_t Warnings() const override { return warnings; }
};

// The check times, one per call, from the input's steps.
class StepClock final : public zr::platform::clock::Clock {
 public:
  Time Now() override {
    if (next_ < steps_.size()) now_ += steps_[next_++];
    return now_;
  }
  bool ParkUntil(zr::platform::sync::Parker&, Time) override { return false; }
  std::vector<Duration> steps_;

 private:
  size_t next_ = 0;
  Time now_ = Time(std::chrono::seconds(1609459200));
};

// Passes every result on unchanged and keeps the last one per event. It runs after every filter
// that can add SAMPLE or IMPORTANT; the ones after it only drop.
struct Recorder final : filter::Filter {
  filter::Result Check(filter::Time, const filter::Event& e, filter::Result r) override {
    seen[&e] = r.Bits();
    return r;
  }
  std::unordered_map<const filter::Event*, uint8_t> seen;
};

struct NoUpload final : ApiClient {
  zr::api_client::CallResult BulkCreate(std::span<const zr::api_client::Query>) override {
    return {zr::api_client::ApiResponse{200, "200 OK", {}, 0}, std::nullopt};
  }
};

struct Discard final : zr::log::Destination {
  zr::Result<std::size_t> Write(std::string_view bytes) override { return bytes.size(); }
};

// A strict reader of the CSV the query log writes: quoted fields with doubled quotes, no bare
// quote or CR outside quotes, every row ended by a line feed. Nothing on a malformed file.
std::optional<std::vector<std::vector<std::string>>> ReadCsv(const std::string& data) {
  std::vector<std::vector<std::string>> rows;
  size_t i = 0;
  while (i < data.size()) {
    std::vector<std::string> row;
    for (;;) {
      std::string field;
      if (data[i] == '"') {
        i++;
        for (;;) {
          // Up to the next quote in one piece.
          const size_t q = data.find('"', i);
          if (q == std::string::npos) return std::nullopt;
          field.append(data, i, q - i);
          i = q;
          if (i + 1 < data.size() && data[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          i++;
          break;
        }
        if (i >= data.size() || (data[i] != ',' && data[i] != '\n')) return std::nullopt;
      } else {
        const size_t end = data.find_first_of(",\n\"\r", i);
        if (end == std::string::npos) return std::nullopt;
        if (data[end] == '"' || data[end] == '\r') return std::nullopt;
        field.assign(data, i, end - i);
        i = end;
      }
      row.push_back(std::move(field));
      if (data[i++] == '\n') break;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The time of "2006-01-02 15:04:05.999999999 +0000 UTC" (the zone is UTC here), or nothing.
std::optional<Time> ParseGoTime(const std::string& s) {
  struct tm tm {};
  int consumed = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec, &consumed) != 6 ||
      consumed != 19) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  int64_t nanos = 0;
  size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    at++;
    int digits = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      nanos = nanos * 10 + (s[at++] - '0');
      digits++;
    }
    if (digits == 0 || digits > 9 || s[at - 1] == '0') return std::nullopt;
    for (; digits < 9; digits++) nanos *= 10;
  }
  if (s.substr(at) != " +0000 UTC") return std::nullopt;
  return Time(std::chrono::seconds(timegm(&tm))) + std::chrono::nanoseconds(nanos);
}

// The query log's file, removed when the process ends.
struct TempFile {
  TempFile() {
    // In memory where there is a tmpfs: the log is written and read back for every input.
    char name[] = "/dev/shm/zr_fuzz_samples.XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) {
      std::snprintf(name, sizeof name, "%s", "/tmp/zr_fuzz_samples.XXXXXX");
      fd = mkstemp(name);
    }
    CHECK(fd >= 0);
    ::close(fd);
    path = name;
  }
  ~TempFile() { ::unlink(path.c_str()); }
  std::string path;
};

// The whole file, read straight into a string of its size.
std::string ReadAll(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  CHECK(fd >= 0);
  struct stat st {};
  CHECK(::fstat(fd, &st) == 0);
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  for (ssize_t k; got < out.size() && (k = ::read(fd, out.data() + got, out.size() - got)) > 0;) {
    got += static_cast<size_t>(k);
  }
  CHECK(got == out.size());
  ::close(fd);
  return out;
}

const Duration kDurations[] = {Duration{0},
                               Duration{999},
                               Duration{1000},
                               std::chrono::seconds(1),
                               std::chrono::seconds(1) + Duration{1},
                               std::chrono::milliseconds(1500),
                               std::chrono::hours(2)};

std::shared_ptr<FuzzEvent> MakeEvent(Input& in, size_t index) {
  auto e = std::make_shared<FuzzEvent>();
  const uint8_t flags = in.Byte();
  static const char* const kActions[] = {"query", "execute", "prepare", "close", "QUERY", "query", "execute"};
  e->action = (flags & 7) == 7 ? in.Text() : kActions[flags & 7];
  e->cursor = flags & 8;
  e->truncated = flags & 16;
  e->blacklisted = (flags & 0xE0) == 0xE0;
  const uint8_t idb = in.Byte();
  e->id = idb < 200 ? idb % 8 : in.Bytes(8);
  e->text = in.Text(true);
  e->digest = in.Text(true);
  const uint8_t fields = in.Byte();
  if (fields & 1) e->error = in.Text();
  if (fields & 2) e->warnings = in.Byte();
  if (fields & 4) e->user = in.Text();
  if (fields & 8) e->database = in.Text();
  if (fields & 16) {
    e->origin = in.Text();
    e->application = in.Text();
    e->emptyReason = in.Text();
  }
  for (int t = (fields >> 5) % 4; t > 0; t--) {
    const uint8_t k = in.Byte();
    std::string name = (k & 1) ? in.Text() : "zropts";
    std::string value = (k & 2) ? in.Text() : "sampleexplain";
    e->tags.push_back({std::move(name), std::move(value)});
  }
  const uint8_t d = in.Byte();
  e->duration = d < 7 * 32 ? kDurations[d % 7] : Duration{static_cast<int64_t>(in.Bytes(8))};
  // Capture times: unsigned 32-bit seconds and a nanosecond part.
  e->timestamp = Time(std::chrono::seconds(in.Bytes(4))) + Duration{static_cast<int64_t>(in.Bytes(4) % 1000000000)};
  e->conn = std::to_string(index);
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const TempFile file = [] {
    setenv("TZ", "UTC", 1);
    tzset();
    zr::log::OutputLogger().SetOutput(std::make_shared<Discard>(), 0);
    return TempFile();
  }();
  const std::string& path = file.path;
  Input in{data, size};
  const uint8_t mode = in.Byte();
  const bool markTruncatedDigests = mode & 1;
  const uint8_t seed = in.Byte();
  zr::platform::rand::Seed(seed >> 1);
  // Debug lines, to nowhere, for half of the inputs: their formatting of arbitrary fields runs
  // too, and costs more than the rest of a run.
  zr::log::SetLevel((seed & 1) ? zr::log::DEBUG : zr::log::INFO);

  // Limits as the driver leaves them: both within 1 to 63488, the important one not below the other.
  StepClock clock;
  SamplerConfig cfg;
  cfg.clock = &clock;
  cfg.hostID = 7;
  if (mode & 2) {
    cfg.maxSampleLength = 1 + in.Byte();
    cfg.maxImportantSampleLength = std::min<int64_t>(cfg.maxSampleLength + in.Byte() * 4, 63488);
  } else if (mode & 4) {
    cfg.maxSampleLength = cfg.maxImportantSampleLength = 63488;
  }
  cfg.sampleMinFamilyTime = in.Byte() / 16.0;
  cfg.sampleInterval = in.Byte();
  cfg.maxSampleSlots = 1 + in.Byte();
  cfg.sampleRateLimit = in.Byte() % 8;
  cfg.dryRun = (mode & 0xC0) == 0xC0;
  if (mode & 8) {
    if (auto a = filter::audit::New(in.Text().substr(0, 16), 1 + in.Byte() % 8)) cfg.extraFilters.push_back(*a);
  }
  if (mode & 16) {
    if (auto s = zr::core::stats::sketch::lastseen32::NewSketch(1 + in.Byte())) {
      cfg.extraFilters.push_back(std::make_shared<filter::auditfirst::AuditFirst>(std::move(*s)));
    }
  }
  if (mode & 32) cfg.extraFilters.push_back(filter::debug_queries::New({{in.Byte() % 8, true}}));
  auto recorder = std::make_shared<Recorder>();
  cfg.extraFilters.push_back(recorder);
  if (mode & 64) {
    std::string white = in.Text().substr(0, 16);
    std::string black = in.Text().substr(0, 16);
    if (auto p = filter::pattern::New(white, black)) cfg.patternFilter = *p;
  }
  const size_t queueSize = in.Byte() % 8;
  const int64_t lruSize = 1 + in.Byte() % 16;
  const int64_t obfuscation = in.Byte() % 3;
  const size_t sampleSlots = in.Byte() % 8;
  const int64_t logBuffer = in.Byte() * 4;
  for (int k = in.Byte() % 8; k > 0; k--) {
    static const Duration kSteps[] = {Duration{0}, std::chrono::seconds(1), std::chrono::seconds(59),
                                      std::chrono::seconds(3600), Duration{1}};
    clock.steps_.push_back(kSteps[in.Byte() % 5]);
  }

  std::vector<std::shared_ptr<FuzzEvent>> events;
  while (!in.Empty() && events.size() < 64) events.push_back(MakeEvent(in, events.size()));

  CHECK(::truncate(path.c_str(), 0) == 0);
  auto log = QueryLog::Open(path, logBuffer);
  CHECK(log.has_value());
  cfg.queryLog = *log;
  // The hand-over alone: no upload task (uploads have tests of their own).
  auto queue =
      NewDigestQueue(static_cast<int64_t>(queueSize), lruSize, obfuscation, std::make_shared<NoUpload>(), nullptr);
  CHECK(queue.has_value());

  auto in_events = zr::platform::chan::Make<query::QueryEventPtr>(events.size());
  for (const auto& e : events) in_events->Send(e);
  in_events->Close();
  auto samples = zr::platform::chan::Make<SamplePtr>(sampleSlots);
  auto states = zr::platform::chan::Make<SampleDigestState>(5 * events.size() + 1);
  CHECK(SampleStats(cfg, in_events, queue->get(), samples, states, markTruncatedDigests).has_value());
  (*queue)->Close();
  (*log)->Close();

  size_t queued = 0;
  while (auto c = states->TryRecv().value) queued += *c == DigestQueued;

  // Each sample: from an event the chain chose, its text the statement's start within the limit
  // of its kind, Truncated exactly when cut (or the digest was cut, when that is asked for).
  size_t last = 0;
  bool first = true;
  while (auto s = samples->TryRecv().value) {
    const zr::api_client::QuerySample& sample = **s;
    const size_t index = std::stoul(sample.ConnectionId);
    CHECK(index < events.size() && (first || index > last));
    first = false;
    last = index;
    const FuzzEvent& e = *events[index];
    auto seen = recorder->seen.find(&e);
    CHECK(seen != recorder->seen.end());
    const filter::Result r(seen->second);
    CHECK(r.Sample() && !r.Drop());
    const size_t limit = static_cast<size_t>(r.Important() ? cfg.maxImportantSampleLength : cfg.maxSampleLength);
    CHECK(sample.Text.size() <= limit);
    CHECK(sample.Text == std::string_view(e.text).substr(0, limit));
    const bool cut = sample.Text.size() < e.text.size();
    CHECK(sample.Truncated == (cut || (markTruncatedDigests && e.truncated)));
    CHECK(sample.Query == e.id && e.id != 0);
    CHECK(sample.Database == e.database && sample.User == e.user && sample.SampleError == e.error);
    CHECK(sample.Host == cfg.hostID);
  }

  // The query log: one row per newly queued digest, in event order, each its event's four fields.
  auto rows = ReadCsv(ReadAll(path));
  CHECK(rows.has_value());
  CHECK(rows->size() == queued);
  size_t next = 0;
  for (const auto& row : *rows) {
    CHECK(row.size() == 4);
    const auto when = ParseGoTime(row[0]);
    CHECK(when.has_value());
    bool found = false;
    while (!found && next < events.size()) {
      const FuzzEvent& e = *events[next++];
      found = *when == e.timestamp && row[1] == std::to_string(e.id) && row[2] == e.digest && row[3] == e.text;
    }
    CHECK(found);
  }
  return 0;
}
