/*
 * Aggregates query events into per-second telemetry samples. SampleMetricsWith selects on events,
 * second ticks and minute ticks, and passes events in batches to Aggregator::Events. For each
 * event, Events gathers the families it touches (totals, statement, database, user, caller, verb,
 * tags) and adds its counts with saturating arithmetic. On a tick, Tick turns the families into
 * points through Fill and addSpecimens, which reset each family as it is written, then adds the
 * latency histogram and the agent's own counters. Final does the same at shutdown for what arrived
 * since the last sample. Minute drops idle families and then clears the lookup caches, which hold
 * pointers into those maps.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <string>

#include "agents/common/common.h"
#include "agents/dbagent/aggregator.h"
#include "agents/dbstatus/dbstatus.h"
#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "log/log.h"
#include "platform/clock/seconds.h"
#include "platform/gofmt/gofmt.h"
#include "platform/strings/strings.h"
#include "platform/task/task.h"

namespace zr::agents::dbagent {

namespace telemetry = core::telemetry;

// Defined in highrate.cc; the count of query tags the tags channel refused.
extern std::atomic<uint64_t> refusedQueryTags;
using platform::clock::Duration;
using platform::clock::Time;

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
// About 333µs between quantile inserts, so at most roughly 3000 events a second enter the quantile
// sketches; every event is still counted.
constexpr auto kQuantileGap = std::chrono::nanoseconds(333333);
// The most events taken from the channel in one receive.
constexpr size_t kEventBatch = 256;
// Latencies up to a microsecond are left out of the histogram.
constexpr double kMinCounted = 0.000001;

// Saturates at the maximum instead of wrapping, so a counter stuck at the top stays there.
uint64_t AddU(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? kU64Max : r;
}
int64_t AddS(int64_t a, int64_t b) {
  int64_t r;
  // A sum can only overflow upward when b is positive, so b's sign picks the bound.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kI64Max : kI64Min;
  return r;
}
uint64_t MulU(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? kU64Max : r;
}
// The product is taken in 128 bits and clamped, e.g. a duration of 5e18 times factor 4 gives the
// int64 maximum.
int64_t MulS(int64_t a, uint64_t b) {
  const __int128 r = static_cast<__int128>(a) * static_cast<__int128>(b);
  if (r > kI64Max) return kI64Max;
  if (r < kI64Min) return kI64Min;
  return static_cast<int64_t>(r);
}

// A name longer than kMaxPointName drops the point; it is not truncated.
void Put(telemetry::Sample& s, std::string&& name, double v, uint8_t kind) {
  if (name.size() > kMaxPointName) return;
  s.Add(std::move(name), v, kind);
}

// A time as Go prints it by default, in UTC.
std::string TimeText(Time t) {
  // Truncated to whole seconds and formatted in UTC.
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
  return buf;
}

}  // namespace

// ---- families ----

void familyStats::reset() {
  Count = 0;
  Duration = LockTime = 0;
  Warnings = AffectedRows = ExaminedRows = SentRows = NoIndexFlag = NoGoodIndexFlag = SlowFlag = TotalErrors =
      RequestLen = 0;
  Errors.clear();
  Quantiles.Reset();
}

// Anything not yet sent besides the count; the quantile sketch is not looked at.
bool familyStats::Pending() const {
  return Count || Duration || LockTime || Warnings || AffectedRows || ExaminedRows || SentRows || NoIndexFlag ||
         NoGoodIndexFlag || SlowFlag || TotalErrors || RequestLen || !Errors.empty();
}

// ---- point batches ----

void PointBatch::Start(telemetry::Sample& s) {
  // Names of a run share one buffer and each item keeps its offset and length, so adding a point
  // allocates no string.
  s_ = &s;
  names_.clear();
  items_.clear();
}

void PointBatch::Flush() {
  if (items_.empty()) return;
  pending_.clear();
  // The views point into names_, so SetAll must run before names_ is cleared; pending_ is reused
  // between flushes.
  for (const Item& i : items_) pending_.push_back({std::string_view(names_).substr(i.at, i.len), i.value, i.kind});
  s_->Points.SetAll(pending_);
  names_.clear();
  items_.clear();
}

// The point's name must already sit in names_ from offset at to the end. A name that is too long
// is cut back off and no point is added; a full run of kRun items is flushed.
void PointBatch::Add(size_t at, double value, uint8_t kind) {
  const size_t len = names_.size() - at;
  if (len > kMaxPointName) {
    names_.resize(at);
    return;
  }
  items_.push_back(Item{at, len, value, kind});
  if (items_.size() == kRun) Flush();
}

// Every count is multiplied by subsampleFactor, e.g. 3 queries with factor 10 give tput 30. The
// times are divided by 1000 after the multiply for their _us names. The family is reset
// afterwards, so each second starts at zero.
void addSpecimens(const MetricsSettings& settings, std::string_view prefix, bool withDbType, familyStats& f,
                  PointBatch& s) {
  const uint64_t factor = settings.subsampleFactor;
  const std::string& dbType = settings.dbType;
  withDbType = withDbType && !dbType.empty();
  constexpr uint8_t c = telemetry::SpecimenCounter;
  // Throughput, time and p99 are written only for a family with timed events; time_us is written
  // even when it is zero.
  if (f.Count != 0) {
    s.Put(static_cast<double>(MulU(f.Count, factor)), c, prefix, ".tput");
    if (f.LockTime != 0) s.Put(static_cast<double>(MulS(f.LockTime, factor) / 1000), c, prefix, ".lock_time_us");
    s.Put(static_cast<double>(MulS(f.Duration, factor) / 1000), c, prefix, ".time_us");
    const double p = f.Quantiles.Query(0.99);
    // A p99 of zero is skipped; a NaN is still written.
    if (p != 0 || std::isnan(p)) s.Put(p / 1000, c, prefix, ".p99_latency_us");
  }
  const struct {
    uint64_t v;
    std::string_view suffix;
  } counters[] = {
      {f.Warnings, ".warnings.tput"},
      {f.AffectedRows, ".affected_rows.tput"},
      {f.ExaminedRows, ".rows_examined.tput"},
      {f.SentRows, ".rows_sent.tput"},
      {f.RequestLen, ".sql_bytes"},
      {f.NoIndexFlag, ".no_index.tput"},
      {f.NoGoodIndexFlag, ".no_good_index.tput"},
      {f.SlowFlag, ".slow.tput"},
      {f.TotalErrors, ".errors.tput"},
  };
  for (const auto& k : counters) {
    if (k.v == 0) continue;
    const double v = static_cast<double>(MulU(k.v, factor));
    s.Put(v, c, prefix, k.suffix);
    // With a dbType, the error total is also written as <prefix>.errors.<dbType>.tput.
    if (withDbType && k.suffix == ".errors.tput") s.Put(v, c, prefix, ".errors.", dbType, ".tput");
  }
  // Each error code gets its own counter, and with a dbType a second one that names it as well.
  for (const auto& e : f.Errors) {
    const double v = static_cast<double>(MulU(e.count, factor));
    s.Put(v, c, prefix, ".errors.", e.code, ".tput");
    if (withDbType) s.Put(v, c, prefix, ".errors.", dbType, ".", e.code, ".tput");
  }
  f.reset();
}

// ---- histogram ----

histogram newHistogram(size_t padLen, std::string minUnit, std::string maxUnit, std::vector<band> bands) {
  histogram h;
  // The padding width is the larger of padLen and the longest band label. For latencyHistogram
  // that is 9, so "100us" becomes "0000100us".
  size_t w = padLen;
  for (const auto& b : bands) w = std::max(w, b.unitStr.size());
  h.padding_.assign(w, '0');
  h.minUnitStr_ = std::move(minUnit);
  h.bands_ = std::move(bands);
  // A catch-all band with an infinite bound and the maxUnit label takes every duration above the
  // last band.
  h.bands_.push_back(band{0, std::numeric_limits<double>::infinity(), maxUnit});
  h.maxUnitStr_ = std::move(maxUnit);
  h.aboveMinNs_ = *platform::clock::LeastAboveSeconds(kMinCounted);
  // A band counts x when max >= x, that is when x is not above max: below the least duration
  // above it. A NaN bound counts nothing; a bound below every duration leaves only ones that the
  // lower limit turns away anyway.
  for (const auto& b : h.bands_) {
    const auto least = platform::clock::LeastAboveSeconds(b.max);
    int64_t last = std::numeric_limits<int64_t>::max();
    if (std::isnan(b.max)) {
      last = std::numeric_limits<int64_t>::min();
    } else if (least) {
      // last is the largest duration not above max, guarded against stepping below the int64
      // minimum. With no duration above max (no least), every duration fits.
      last = *least == std::numeric_limits<int64_t>::min() ? *least : *least - 1;
    }
    h.lastNs_.push_back(last);
  }
  return h;
}

histogram latencyHistogram() {
  // Band bounds are in seconds, from 100µs to 1s, with labels in microseconds; durations above 1s
  // land in the "inf" band.
  return newHistogram(9, "0us", "inf",
                      {{0, 0.0001, "100us"},
                       {0, 0.0005, "500us"},
                       {0, 0.001, "1000us"},
                       {0, 0.005, "5000us"},
                       {0, 0.01, "10000us"},
                       {0, 0.02, "20000us"},
                       {0, 0.04, "40000us"},
                       {0, 0.08, "80000us"},
                       {0, 0.16, "160000us"},
                       {0, 0.32, "320000us"},
                       {0, 0.64, "640000us"},
                       {0, 1.0, "1000000us"}});
}

void histogram::Inc(double x) {
  if (!(x > kMinCounted)) return;  // also leaves a NaN out
  for (auto& b : bands_) {
    // The bands ascend, so the first band whose bound holds x is the lowest one that fits.
    if (b.max >= x) {
      b.count++;
      return;
    }
  }
}

std::string histogram::pad(std::string_view s) const {
  // Left-pads with zeros to the histogram's width; a longer label is left as is.
  if (s.size() >= padding_.size()) return std::string(s);
  return padding_.substr(0, padding_.size() - s.size()) + std::string(s);
}

void histogram::AddSpecimen(telemetry::Sample& s) const {
  std::string lo = pad(minUnitStr_);
  for (size_t i = 0; i < bands_.size(); i++) {
    // The catch-all label stays unpadded, giving names from band_0000000us_0000100us to
    // band_1000000us_inf; each band's upper label becomes the next band's lower one.
    std::string hi = i + 1 == bands_.size() ? bands_[i].unitStr : pad(bands_[i].unitStr);
    Put(s, "host.totals.queries.latency.band_" + lo + "_" + hi + ".count", static_cast<double>(bands_[i].count),
        telemetry::SpecimenCounter);
    lo = std::move(hi);
  }
}

void histogram::Reset() {
  for (auto& b : bands_) b.count = 0;
}

// ---- aggregator ----

size_t Aggregator::TagKeyHash::operator()(const TagView& t) const noexcept {
  // Mixes the value's hash with shifted copies of the name's hash, so swapping name and value
  // gives a different key.
  const size_t h = QuickHash(t.Name);
  return h ^ (QuickHash(t.Value) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

Aggregator::Aggregator(MetricsSettings& settings, TagBlocker blocker, QueryTagChan queryTags,
                       std::shared_ptr<EventPoster> api, platform::clock::Clock& clock)
    : settings_(settings),
      blocker_(std::move(blocker)),
      queryTags_(std::move(queryTags)),
      events_queue_(api ? std::make_unique<EventQueue>(std::move(api)) : nullptr),
      clock_(clock),
      hist_(latencyHistogram()) {
  totals_.Quantiles.SetEpsilon(0.001);
  // No detector while tagging is off; Fill then never reports a high rate.
  if (!settings_.disableTagging) NewTagDetector();
  const Time now = clock_.Now();
  currentSecond_ = core::ts::FromTime(now);
  lastInsert_ = now;
}

Aggregator::~Aggregator() = default;

void Aggregator::NewTagDetector() {
  auto d =
      queries::tagrate::NewDetector(settings_.maxSampleSlots, core::ts::Ts{60}, settings_.maxAvgDigestRate, clock_);
  // When no detector can be made, tag metrics go out only while a second's tagged count stays
  // below the truncated rate limit.
  if (d) {
    detector_.emplace(std::move(*d));
  } else {
    detector_.reset();
    log::Warnf("tag rate detector: %v", d.error().Text());
  }
}

// The number of statement families; Tick sends nothing while it is zero, unless in dry run.
size_t Aggregator::StatementFamilies() const { return q_.size() + f_.size() + e_.size() + p_.size() + c_.size(); }

std::unordered_map<uint64_t, familyStats>& Aggregator::StatementMap(char initial) {
  switch (initial) {
    case 'q': return q_;
    case 'f': return f_;
    case 'e': return e_;
    case 'p': return p_;
    // Any initial other than q, f, e or p maps to the c family; Take passes only these five.
    default: return c_;
  }
}

familyStats& Aggregator::NewRecentStatement(RecentStatement& r, char initial, uint64_t id) {
  // Creates the family of id in that initial's map if it is absent, and records it in r.
  r = RecentStatement{id, initial, &StatementMap(initial)[id]};
  return *r.fam;
}

// Cached by raw text. An empty name, the literal unknown_database, or a name that scrubs to empty
// all go to the unknown_database family, which offers no tag. With digestMetrics, distinct names
// may share one family key.
const Aggregator::DimEntry& Aggregator::Database(std::string_view raw) {
  if (auto it = dbCache_.find(raw); it != dbCache_.end()) return it->second;
  static const std::string kUnknown = "unknown_database";
  std::string d;
  if (raw.empty() || raw == kUnknown) {
    d = kUnknown;
  } else {
    d = telemetry::ScrubMetricNameComponent(platform::strings::TrimSpace(raw));
    if (d.empty()) d = kUnknown;
  }
  DimEntry e;
  if (d != kUnknown) e.tagValue = d;
  const std::string key = settings_.digestMetrics && d != kUnknown ? telemetry::DigestNumbers(d) : d;
  e.fam = &dbs_[key];
  return dbCache_.emplace(std::string(raw), std::move(e)).first->second;
}

// A user that scrubs to empty gets no family, and that result is cached too; unknown_user is
// counted but not offered as a tag.
const Aggregator::DimEntry& Aggregator::User(std::string_view raw) {
  if (auto it = userCache_.find(raw); it != userCache_.end()) return it->second;
  DimEntry e;
  std::string u = telemetry::ScrubMetricNameComponent(platform::strings::TrimSpace(raw));
  if (!u.empty()) {
    if (u != "unknown_user") e.tagValue = u;
    e.fam = &users_[u];
  }
  return userCache_.emplace(std::string(raw), std::move(e)).first->second;
}

// An origin that scrubs to empty gets no family; every other origin carries a tag value.
const Aggregator::DimEntry& Aggregator::Caller(std::string_view raw) {
  if (auto it = callerCache_.find(raw); it != callerCache_.end()) return it->second;
  DimEntry e;
  std::string o = common::ScrubOriginTag(raw);
  if (!o.empty()) {
    e.tagValue = o;
    e.fam = &callers_[o];
  }
  return callerCache_.emplace(std::string(raw), std::move(e)).first->second;
}

// Remembered in a ring of kRecentVerbs slots; when the ring is full, the oldest slot is
// overwritten.
familyStats* Aggregator::NewRecentVerb(std::string_view raw) {
  familyStats* fam = VerbLookup(raw);
  RecentVerb& r = recentVerbs_[recentVerbNext_];
  r.raw.assign(raw);
  r.fam = fam;
  recentVerbNext_ = (recentVerbNext_ + 1) % kRecentVerbs;
  if (recentVerbCount_ < kRecentVerbs) recentVerbCount_++;
  return fam;
}

familyStats* Aggregator::VerbLookup(std::string_view raw) {
  if (auto it = verbCache_.find(raw); it != verbCache_.end()) return it->second;
  familyStats* fam = nullptr;
  // A raw verb that is already a stored key is used as is; otherwise it is scrubbed, and one that
  // scrubs to empty caches nullptr and is skipped.
  if (auto it = verbs_.find(std::string(raw)); it != verbs_.end()) {
    fam = &it->second;
  } else {
    std::string v = telemetry::ScrubMetricNameComponent(raw);
    if (!v.empty()) fam = &verbs_[v];
  }
  verbCache_.emplace(std::string(raw), fam);
  return fam;
}

const Aggregator::TagEntry& Aggregator::TagOf(const Tag& raw) {
  if (auto it = tagCache_.find(TagView{raw.Name, raw.Value}); it != tagCache_.end()) return it->second;
  TagEntry e;
  e.name = telemetry::ScrubMetricNameComponent(raw.Name);
  e.value = telemetry::ScrubMetricNameComponent(raw.Value);
  // A tag whose name or value scrubs to empty is ignored by Take.
  if (e.name.empty() || e.value.empty()) {
    e.name.clear();
    e.value.clear();
  } else if (std::string_view("host.queries.tagged.").size() + e.name.size() + 1 + e.value.size() +
                 kLongestFixedSuffix <=
             kMaxPointName) {
    e.fam = &tags_[Tag{e.name, e.value}];
  }
  if (!e.name.empty()) e.key = queries::tagrate::Detector::Key(e.name, e.value);
  return tagCache_.emplace(raw, std::move(e)).first->second;
}

// The recent verb and statement slots hold family pointers too, so they are cleared along with the
// caches.
void Aggregator::ClearCaches() {
  dbCache_.clear();
  userCache_.clear();
  callerCache_.clear();
  verbCache_.clear();
  recentVerbCount_ = 0;
  recentVerbNext_ = 0;
  recentStatements_.fill(RecentStatement{});
  tagCache_.clear();
}

void Aggregator::Event(const proto::query::QueryEvent& ev) {
  std::optional<Time> now;
  Take(ev, now);
}

// now is shared across a batch, so the clock is read at most once per batch, and only for a timed
// event.
[[gnu::always_inline]] inline void Aggregator::Take(const proto::query::QueryEvent& ev, std::optional<Time>& now) {
  if (ev.IsBlacklisted()) return;
  const std::string& action = ev.Action();
  if (action.empty()) return;
  const char initial = action[0];
  bool textCounts = false;
  switch (initial) {
    case 'q':
    // SQL byte counts are kept only for q and p actions, and only with sendSqlBytes.
    case 'p': textCounts = settings_.sendSqlBytes; break;
    case 'e':
    case 'f':
    case 'c': break;
    default: return;
  }
  const uint64_t id = ev.QueryID();
  int64_t dur = ev.Duration().count();
  // A c action is always timed, even with zero duration; the others need a positive duration and
  // must not be cursor operations. A negative duration counts as 0.
  const bool timed = initial == 'c' || (dur > 0 && !ev.IsCursorOp());
  if (dur < 0) dur = 0;

  list_.clear();
  pendingTags_.clear();
  list_.push_back(&totals_);
  list_.push_back(&Statement(initial, id));
  if (ev.DigestIsTruncated()) truncated_++;

  const bool tagging = !settings_.disableTagging;
  // Query tags are built only when there is a channel to offer them to.
  const bool offer = tagging && queryTags_;
  if (!settings_.disableDbMetrics) {
    const DimEntry& d = Database(ev.Database());
    if (offer && !d.tagValue.empty()) pendingTags_.push_back(QueryTag{id, "db", d.tagValue});
    // Never null: unknown databases still have their family.
    list_.push_back(d.fam);
  }
  if (const std::string_view user = settings_.disableUserMetrics ? std::string_view() : ev.User(); !user.empty()) {
    const DimEntry& u = User(user);
    if (u.fam) {
      if (offer && !u.tagValue.empty()) pendingTags_.push_back(QueryTag{id, "user", u.tagValue});
      list_.push_back(u.fam);
    }
  }
  if (const std::string_view origin = settings_.disableCallerMetrics ? std::string_view() : ev.Origin();
      !origin.empty()) {
    const DimEntry& o = Caller(origin);
    if (o.fam) {
      if (offer) pendingTags_.push_back(QueryTag{id, "origin", o.tagValue});
      list_.push_back(o.fam);
    }
  }
  if (const std::string& verb = ev.Verb(); !verb.empty()) {
    if (familyStats* v = Verb(verb)) list_.push_back(v);
  }
  const auto& tags = ev.Tags();
  bool explain = false;
  for (const auto& t : tags) {
    // A sampleexplain tag leaves the event out of tagging, error codes and flags.
    if (t.Name == "zropts" && t.Value == "sampleexplain") {
      explain = true;
      break;
    }
  }
  // This runs for dimension tags alone too, so they are offered even when the query has no comment
  // tags.
  if (!explain && tagging && (!tags.empty() || !pendingTags_.empty())) {
    bool tagged = false;
    for (const auto& t : tags) {
      const TagEntry& te = TagOf(t);
      if (te.name.empty()) continue;
      if (te.fam) {
        list_.push_back(te.fam);
        tagged = true;
      }
      // Every usable tag key reaches the detector, whether or not it has a family.
      if (detector_) detector_->AddKey(te.key, currentSecond_);
      if (offer) pendingTags_.push_back(QueryTag{id, te.name, te.value});
    }
    // The tagged totals count an event once, and only if at least one tag had a family.
    if (tagged) list_.push_back(&taggedTotals_);
    if (offer) {
      for (auto& qt : pendingTags_) {
        // TrySend never blocks; a refused tag only adds to the counter.
        if (!queryTags_->TrySend(std::move(qt))) refusedQueryTags.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }

  bool admitted = false;
  if (timed) {
    if (!now) now = clock_.Now();
    // A wall clock stepped back admits at once rather than waiting for the old reading.
    if (*now - lastInsert_ >= kQuantileGap || *now < lastInsert_) {
      admitted = true;
      lastInsert_ = *now;
    }
    // Every timed event reaches the latency histogram, admitted to the sketches or not.
    hist_.IncDuration(dur);
  }

  const uint64_t affected = ev.AffectedRows(), examined = ev.ExaminedRows(), sent = ev.SentRows();
  const int64_t lock = std::max<int64_t>(ev.LockTime().count(), 0);
  const uint64_t textLen = textCounts ? ev.Text().size() : 0;
  const uint32_t warnings = ev.Warnings();
  const bool slow = ev.SlowQueryFlag(), badIndex = ev.BadIndexFlag(), noIndex = ev.NoIndexFlag();
  // Kept between events, so that an event without an error neither makes nor drops a string.
  std::string& code = errorCode_;
  code.clear();
  if (!explain) {
    if (const std::string& error = ev.Error(); !error.empty()) code = telemetry::ScrubMetricNameComponent(error);
  }
  // Or-ed without branching: each of these is nearly always zero.
  const bool flagged = !explain && ((warnings != 0) | slow | badIndex | noIndex | !code.empty());
  // A zero leaves its counter untouched: with many families, each counter written is memory
  // fetched. The counters most events change are added in one pass; the others, which most events
  // leave alone, in a second pass that most events skip.
  for (familyStats* f : list_) {
    if (timed) {
      f->Count = AddU(f->Count, 1);
      f->Duration = AddS(f->Duration, dur);
    }
    if (affected != 0) f->AffectedRows = AddU(f->AffectedRows, affected);
    if (sent != 0) f->SentRows = AddU(f->SentRows, sent);
  }
  const bool locked = timed && lock != 0;
  if (locked | (examined != 0) | (textLen != 0) | flagged | admitted) [[unlikely]] {
    for (familyStats* f : list_) {
      if (locked) f->LockTime = AddS(f->LockTime, lock);
      if (examined != 0) f->ExaminedRows = AddU(f->ExaminedRows, examined);
      if (textLen != 0) f->RequestLen = AddU(f->RequestLen, textLen);
      if (flagged) {
        if (warnings != 0) f->Warnings = AddU(f->Warnings, warnings);
        if (slow) f->SlowFlag = AddU(f->SlowFlag, 1);
        if (badIndex) f->NoGoodIndexFlag = AddU(f->NoGoodIndexFlag, 1);
        if (noIndex) f->NoIndexFlag = AddU(f->NoIndexFlag, 1);
        if (!code.empty()) {
          f->TotalErrors = AddU(f->TotalErrors, 1);
          // A linear search; each family sees few error codes in a second.
          auto it =
              std::find_if(f->Errors.begin(), f->Errors.end(), [&](const errorStat& e) { return e.code == code; });
          if (it == f->Errors.end()) {
            f->Errors.push_back(errorStat{code, 1});
          } else if (it->count != std::numeric_limits<uint32_t>::max()) {
            it->count++;
          }
        }
      }
      if (admitted) f->Quantiles.Insert(static_cast<double>(dur));
    }
  }
  // Counts every event that reached here, timed or not; AddOwnCounters and Final read it.
  events_++;
}

void Aggregator::Events(std::span<const proto::query::QueryEventPtr> events) {
  constexpr size_t kAhead = 8;
  std::optional<Time> now;
  for (size_t i = 0; i < events.size(); i++) {
    // Prefetches the event eight ahead for writing, while the current one is processed.
    if (i + kAhead < events.size()) __builtin_prefetch(events[i + kAhead].get(), 1);
    Take(*events[i], now);
  }
}

void Aggregator::Fill(telemetry::Sample& s, bool final) {
  std::string name;
  const struct {
    std::unordered_map<uint64_t, familyStats>* m;
    char initial;
  } maps[] = {{&q_, 'q'}, {&f_, 'f'}, {&e_, 'e'}, {&p_, 'p'}, {&c_, 'c'}};
  size_t families = 0;
  for (const auto& m : maps) families += m.m->size();
  s.Points.reserve(s.Points.size() + families * 4 + 64);
  PointBatch& out = points_;
  out.Start(s);
  // The statement name is built in place: position 13 takes the initial and positions 15 to 30 the
  // id in hex, e.g. q with id 255 gives host.queries.q.00000000000000ff.
  name = "host.queries.x.0000000000000000";
  constexpr size_t kInitial = 13, kHex = 15;
  for (const auto& m : maps) {
    name[kInitial] = m.initial;
    for (auto& [id, fam] : *m.m) {
      static constexpr char kDigits[] = "0123456789abcdef";
      for (int i = 0; i < 16; i++) name[kHex + i] = kDigits[(id >> (60 - 4 * i)) & 0xF];
      addSpecimens(settings_, name, true, fam, out);
    }
  }
  // Totals are written when timed events came this second, or at the final sample when anything is
  // still pending.
  if (totals_.Count != 0 || (final && totals_.Pending()))
    addSpecimens(settings_, "host.totals.queries", true, totals_, out);
  const struct {
    std::unordered_map<std::string, familyStats>* m;
    std::string_view prefix;
  } dims[] = {{&dbs_, "host.dbs."}, {&users_, "host.users."}, {&verbs_, "host.verbs."}, {&callers_, "host.callers."}};
  for (const auto& d : dims) {
    for (auto& [key, fam] : *d.m) {
      name.assign(d.prefix).append(key);
      addSpecimens(settings_, name, false, fam, out);
    }
  }

  bool emit = false;
  // Tag gauges are written only in a second with tagged events while tagging is on.
  if (taggedTotals_.Count != 0 && !settings_.disableTagging) {
    const bool high = detector_ && detector_->HighRate();
    const bool primed = detector_ && detector_->Primed();
    const double rate = detector_ ? detector_->RealRate() : 0;
    const std::string_view p = "agents.";
    const std::string& a = settings_.agentMetricName;
    constexpr uint8_t g = telemetry::SpecimenGauge;
    out.Put(rate, g, p, a, ".tags.avg_tput");
    out.Put(static_cast<double>(taggedTotals_.Count), g, p, a, ".tags.per_tag_totals");
    if (high) out.Put(1, g, p, a, ".tags.high_rate");
    if (primed) out.Put(1, g, p, a, ".tags.primed");
    bool acted = false;
    if (high) {
      acted = handleHighTagRate(tags_, blocker_ ? blocker_ : defaultTagBlocker(settings_), settings_,
                                events_queue_.get(), clock_);
      if (acted) {
        // Once tagging is off the detector goes; otherwise a fresh detector starts with no
        // history.
        if (settings_.disableTagging) {
          detector_.reset();
        } else {
          NewTagDetector();
        }
      }
    }
    if (!acted) {
      // Example: with rate 10, an unprimed detector lets 9 tagged events through but not 10.
      emit = primed || static_cast<double>(taggedTotals_.Count) < std::trunc(settings_.maxAvgDigestRate);
    }
  }
  if (emit) {
    for (auto& [tag, fam] : tags_) {
      name.assign("host.queries.tagged.").append(tag.Name).append(".").append(tag.Value);
      addSpecimens(settings_, name, false, fam, out);
    }
    addSpecimens(settings_, "host.totals.queries.tagged", false, taggedTotals_, out);
  } else if (taggedTotals_.Count != 0 || !tags_.empty()) {
    // The cache goes first because it points into tags_; swapping with an empty map also frees its
    // memory.
    if (!tags_.empty()) {
      tagCache_.clear();
      TagFamilies().swap(tags_);
    }
    taggedTotals_.reset();
  }
  // Writes the points of the last, partly filled run.
  out.Flush();
}

void Aggregator::AddOwnCounters(telemetry::Sample& s) const {
  // Cumulative counters: the totals since the aggregator started, not per second.
  Put(s, "agents." + settings_.agentMetricName + ".queries.tput", static_cast<double>(events_),
      telemetry::SpecimenCumulative);
  Put(s, "host.totals.queries.digest_truncated.tput", static_cast<double>(truncated_), telemetry::SpecimenCumulative);
}

std::optional<telemetry::Sample> Aggregator::Tick(Time t) {
  currentSecond_ = core::ts::FromTime(t);
  // Statement families stay until a minute sweep finds them idle, so a sample is skipped only
  // after a sweep with no statements since.
  if (StatementFamilies() == 0 && !settings_.dryRun) return std::nullopt;
  telemetry::Sample s = telemetry::NewSample(settings_.hostID, currentSecond_);
  Fill(s, false);
  hist_.AddSpecimen(s);
  hist_.Reset();
  AddOwnCounters(s);
  // Marks what has been sent, so Final adds a sample only for later events.
  eventsAtSample_ = events_;
  return s;
}

std::optional<telemetry::Sample> Aggregator::Final() {
  if (events_ == eventsAtSample_) return std::nullopt;
  // Stamped one second after the last tick's second.
  telemetry::Sample s = telemetry::NewSample(settings_.hostID, currentSecond_.Add(1));
  Fill(s, true);
  hist_.AddSpecimen(s);
  hist_.Reset();
  AddOwnCounters(s);
  eventsAtSample_ = events_;
  return s;
}

void Aggregator::Minute(Time t) {
  if (log::Enabled(log::DEBUG)) log::Debugln("minute ticker", TimeText(t));
  // A family whose counts are not yet sent (cursor rows or errors of the running second) stays.
  auto idle = [](const familyStats& f) { return f.Count == 0 && !f.Pending(); };
  for (auto* m : {&q_, &f_, &e_, &p_, &c_}) std::erase_if(*m, [&](const auto& kv) { return idle(kv.second); });
  std::erase_if(verbs_, [&](const auto& kv) { return idle(kv.second); });
  std::erase_if(tags_, [&](const auto& kv) { return idle(kv.second); });
  for (auto* m : {&dbs_, &users_, &callers_}) std::erase_if(*m, [&](const auto& kv) { return idle(kv.second); });
  // After the erasures: the caches may point at erased families.
  ClearCaches();
}

// ---- the loop ----

void SampleMetrics(MetricsSettings& settings, EventChan events, StatsChan stats, TickChan tick, TickChan minute,
                   TagBlocker blocker, QueryTagChan queryTags, std::shared_ptr<api_client::Client> api,
                   std::shared_ptr<checkin::State> state, platform::clock::Clock& clock) {
  SampleMetricsWith(settings, std::move(events), std::move(stats), std::move(tick), std::move(minute),
                    std::move(blocker), std::move(queryTags), api ? ClientPoster(std::move(api)) : nullptr,
                    std::move(state), clock);
}

void SampleMetricsWith(MetricsSettings& settings, EventChan events, StatsChan stats, TickChan tick, TickChan minute,
                       TagBlocker blocker, QueryTagChan queryTags, std::shared_ptr<EventPoster> api,
                       std::shared_ptr<checkin::State> state, platform::clock::Clock& clock) {
  const bool dryRun = settings.dryRun;
  Aggregator agg(settings, std::move(blocker), std::move(queryTags), std::move(api), clock);
  bool done = false;
  // Events and minute channels may be absent; the ticks are required.
  bool eventsOpen = static_cast<bool>(events);
  bool minuteOpen = static_cast<bool>(minute);
  std::vector<proto::query::QueryEventPtr> batch;
  batch.reserve(kEventBatch);
  // Blocks until the stats channel takes the sample, then records the checkpoint and reports the
  // check-in state as fine.
  auto send = [&](telemetry::Sample s) {
    stats->Send(std::move(s));
    dbstatus::SetCheckPoint(clock);
    if (state) state->Ok();
  };
  while (!done) {
    platform::chan::Select sel(clock);
    // When a channel closes, the Select is rebuilt without it, so a closed channel is not waited
    // on again.
    bool rebuild = false;
    if (eventsOpen) {
      sel.Recv(events, [&](std::optional<proto::query::QueryEventPtr> e) {
        if (!e) {
          eventsOpen = false;
          rebuild = true;
          // In dry run, the end of events does not end the loop; only ticks do.
          if (!dryRun) {
            if (auto s = agg.Final()) send(std::move(*s));
            done = true;
          }
          return;
        }
        // With a few more already waiting, under one lock and no further wait; the tick still
        // gets its turn soon. This task is the only receiver: a channel holding values does not
        // block.
        batch.clear();
        batch.push_back(std::move(*e));
        // Up to kEventBatch events are taken at once.
        if (events->Len() != 0) events->RecvBatch(batch, kEventBatch - 1);
        agg.Events(batch);
        batch.clear();
      });
    }
    sel.Recv(tick, [&](std::optional<Time> t) {
      if (!t) {
        // The ticks end at shutdown, once the events' writer has stopped: what it queued still
        // counts, and its tags still go out, however late this task got its turn.
        // Only what is queued now: a writer still running cannot hold the shutdown up.
        for (size_t left = eventsOpen ? events->Len() : 0; left > 0;) {
          batch.clear();
          if (events->RecvBatch(batch, std::min<size_t>(left, kEventBatch)) == 0) break;
          left -= std::min(left, batch.size());
          agg.Events(batch);
        }
        batch.clear();
        if (!dryRun) {
          if (auto s = agg.Final()) send(std::move(*s));
        }
        done = true;
        return;
      }
      if (auto s = agg.Tick(*t)) send(std::move(*s));
      // In dry run, a tick carrying the zero time ends the loop after its sample.
      if (dryRun && *t == Time{}) done = true;
    });
    if (minuteOpen) {
      sel.Recv(minute, [&](std::optional<Time> t) {
        if (!t) {
          minuteOpen = false;
          rebuild = true;
          return;
        }
        agg.Minute(*t);
      });
    }
    while (!done && !rebuild) sel.Wait();
  }
}

}  // namespace zr::agents::dbagent
