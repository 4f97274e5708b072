#pragma once
// The pieces of the metric aggregator: the family record, its points, the latency histogram, the
// tag-rate protection and the per-event and per-tick steps that SampleMetrics runs on its task.
// Nothing here is locked: one task owns all of it.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agents/dbagent/dbagent.h"
#include "agents/queries/tagrate/tagrate.h"
#include "core/digest/tags.h"
#include "core/telemetry/telemetry.h"
#include "perks/quantile/quantile.h"
#include "platform/clock/clock.h"

namespace zr::agents::dbagent {

struct errorStat {
  std::string code;  // scrubbed error code
  uint32_t count = 0;
};

// The counters of one metric family over one second. Sums saturate instead of wrapping.
struct familyStats {
  uint64_t Count = 0;    // timed executions
  int64_t Duration = 0;  // ns
  int64_t LockTime = 0;  // ns
  uint64_t Warnings = 0;
  uint64_t AffectedRows = 0;
  uint64_t ExaminedRows = 0;
  uint64_t SentRows = 0;
  uint64_t NoIndexFlag = 0;
  uint64_t NoGoodIndexFlag = 0;
  uint64_t SlowFlag = 0;
  uint64_t TotalErrors = 0;
  uint64_t RequestLen = 0;
  std::vector<errorStat> Errors;
  perks::quantile::Stream Quantiles{{0.99}};

  void reset();
  // Whether any counter holds something not yet sent.
  bool Pending() const;
};

// The longest metric name a sample may carry; longer points are left out.
inline constexpr size_t kMaxPointName = 255;
// The longest suffix of a tag family's fixed points (".affected_rows.tput"): a tag family whose
// prefix leaves no room for it is not made.
inline constexpr size_t kLongestFixedSuffix = 19;

// Points on their way into a sample, stored a run at a time (Points::SetAll) so that their index
// reads overlap; a point whose name would be longer than kMaxPointName is left out. The names are
// built in place from their parts.
class PointBatch {
 public:
  // Points go to s from now on.
  void Start(core::telemetry::Sample& s);
  template <class... Parts>
  void Put(double value, uint8_t kind, const Parts&... parts) {
    const size_t at = names_.size();
    (names_.append(parts), ...);
    Add(at, value, kind);
  }
  // Stores what is gathered; due before the sample is read or given points another way.
  void Flush();

 private:
  static constexpr size_t kRun = 64;
  struct Item {
    size_t at, len;
    double value;
    uint8_t kind;
  };
  void Add(size_t at, double value, uint8_t kind);
  core::telemetry::Sample* s_ = nullptr;
  std::string names_;
  std::vector<Item> items_;
  std::vector<core::telemetry::Points::Pending> pending_;
};

// Adds the family's points under prefix to s, scaled by settings.subsampleFactor, and resets the
// family.
void addSpecimens(const MetricsSettings& settings, std::string_view prefix, bool withDbType, familyStats& f,
                  PointBatch& s);

struct band {
  uint64_t count = 0;
  double max = 0;  // upper bound in seconds, inclusive
  std::string unitStr;
};

class histogram {
 public:
  void Inc(double seconds);
  // Inc(platform::clock::Seconds(ns)), with each bound turned into nanoseconds once.
  void IncDuration(int64_t ns) {
    if (ns < aboveMinNs_) return;
    // The last band, to infinity, counts up to the longest duration: the scan needs no bound.
    const int64_t* last = lastNs_.data();
    size_t i = 0;
    while (ns > last[i]) i++;
    bands_[i].count++;
  }
  void AddSpecimen(core::telemetry::Sample& s) const;
  void Reset();
  const std::vector<band>& Bands() const { return bands_; }

 private:
  friend histogram newHistogram(size_t padLen, std::string minUnit, std::string maxUnit, std::vector<band> bands);
  // Only newHistogram makes one: it adds the last band, which IncDuration relies on.
  histogram() = default;
  std::string pad(std::string_view s) const;
  std::string minUnitStr_;
  std::string maxUnitStr_;
  std::string padding_;
  std::vector<band> bands_;
  std::vector<int64_t> lastNs_;  // per band, the longest duration it counts
  int64_t aboveMinNs_ = 0;       // the least duration above the lowest one counted
};

histogram newHistogram(size_t padLen, std::string minUnit, std::string maxUnit, std::vector<band> bands);
// The 13-band latency histogram of the totals.
histogram latencyHistogram();

using Tag = core::digest::Tag;

// A quick hash and equality for the short raw texts (names, addresses, verbs) that every event
// looks up in the aggregator's caches; a cache's order is never sent, so any good spread will do.
inline size_t QuickHash(std::string_view s) noexcept {
  const size_t n = s.size();
  if (n > 16) return std::hash<std::string_view>{}(s);
  const char* p = s.data();
  uint64_t a = 0, b = 0;
  if (n >= 8) {
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
  } else if (n >= 4) {
    uint32_t x, y;
    std::memcpy(&x, p, 4);
    std::memcpy(&y, p + n - 4, 4);
    a = x;
    b = y;
  } else if (n > 0) {
    a = uint64_t{static_cast<uint8_t>(p[0])} << 16 | uint64_t{static_cast<uint8_t>(p[n / 2])} << 8 |
        static_cast<uint8_t>(p[n - 1]);
  }
  const unsigned __int128 m =
      static_cast<unsigned __int128>(a ^ 0xa0761d6478bd642fULL) * (b ^ 0xe7037ed1a0b428dbULL ^ n);
  return static_cast<size_t>(static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64));
}
// Whether the first and the last sizeof(W) bytes of a and b (n of them, n >= sizeof(W)) agree.
template <class W>
bool SameEnds(const char* a, const char* b, size_t n) noexcept {
  W a0, a1, b0, b1;
  std::memcpy(&a0, a, sizeof(W));
  std::memcpy(&a1, a + n - sizeof(W), sizeof(W));
  std::memcpy(&b0, b, sizeof(W));
  std::memcpy(&b1, b + n - sizeof(W), sizeof(W));
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}
[[gnu::always_inline]] inline bool SameText(std::string_view a, std::string_view b) noexcept {
  const size_t n = a.size();
  if (n != b.size()) return false;
  if (n >= 8 && n <= 16) return SameEnds<uint64_t>(a.data(), b.data(), n);
  if (n >= 4 && n < 8) return SameEnds<uint32_t>(a.data(), b.data(), n);
  return n == 0 || std::memcmp(a.data(), b.data(), n) == 0;
}
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return QuickHash(s); }
};
struct TextEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return SameText(a, b); }
};
using TagFamilies = std::unordered_map<Tag, familyStats, core::digest::TagHash>;

// Hands events to a poster task over a 64-slot queue, so the metrics task never waits on the API.
class EventQueue {
 public:
  // failed(event, why) reports a post that failed or found the queue full; by default the
  // tag-rate line.
  using FailureLine = std::function<void(const ServiceEvent&, const std::string& why)>;
  explicit EventQueue(std::shared_ptr<EventPoster> api, FailureLine failed = nullptr);
  ~EventQueue();  // closes the queue and waits for the poster task
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;
  // Never waits; a full queue logs the failure line.
  void Post(ServiceEvent e);
  // Ends the queue: the poster task posts what is queued, then closes Done.
  void Close();
  platform::chan::Signal Done() const { return done_; }

 private:
  std::shared_ptr<platform::chan::Chan<ServiceEvent>> q_;
  FailureLine failed_;
  platform::chan::Signal done_;
  bool closed_ = false;
};

// What the tag-rate protection decided; true when it acted (blocked names or switched tag
// metrics off in settings).
bool handleHighTagRate(const TagFamilies& tags, const TagBlocker& blocker, MetricsSettings& settings,
                       EventQueue* events, platform::clock::Clock& clock);
// The blocker used when none is given: it switches tag metrics off in settings, which must outlive it.
TagBlocker defaultTagBlocker(MetricsSettings& settings);
// Misfires counted since the process started.
int64_t TagRateMisfires();

// The loop's state and its event, tick and minute steps.
// The families one event counts in: a handful (totals, statement, database, user, caller, verb) and
// one per tag. Its room only grows, so adding one is a store: a vector's push_back was a call.
class FamilyList {
 public:
  void clear() { n_ = 0; }
  [[gnu::always_inline]] void push_back(familyStats* f) {
    if (n_ == cap_) [[unlikely]]
      grow();
    room_[n_++] = f;
  }
  familyStats* const* begin() const { return room_.data(); }
  familyStats* const* end() const { return room_.data() + n_; }

 private:
  [[gnu::noinline]] void grow() {
    room_.resize(std::max<size_t>(16, room_.size() * 2));
    cap_ = room_.size();
  }
  std::vector<familyStats*> room_;
  size_t n_ = 0;
  size_t cap_ = 0;  // room_.size(), kept so that a push reads one word
};

class Aggregator {
 public:
  // settings must outlive the aggregator; the tag-rate protection may switch its tagging off.
  Aggregator(MetricsSettings& settings, TagBlocker blocker, QueryTagChan queryTags, std::shared_ptr<EventPoster> api,
             platform::clock::Clock& clock);
  ~Aggregator();

  void Event(const proto::query::QueryEvent& e);
  // Event of each in order, reaching for the events a few ahead early: an event just handed
  // over by another thread is not in this one's cache.
  // The events of one call arrived together: the clock is read once for them all.
  void Events(std::span<const proto::query::QueryEventPtr> events);
  // The sample of the tick at t, when one goes out.
  std::optional<core::telemetry::Sample> Tick(platform::clock::Time t);
  // What was counted since the last sample, stamped with the second after the last tick; none
  // when nothing was.
  std::optional<core::telemetry::Sample> Final();
  void Minute(platform::clock::Time t);

  // Inspection for tests.
  size_t StatementFamilies() const;
  size_t TagFamilyCount() const { return tags_.size(); }
  size_t DimensionFamilies() const { return dbs_.size() + users_.size() + callers_.size() + verbs_.size(); }
  bool HasDetector() const { return detector_.has_value(); }
  uint64_t EventsCounted() const { return events_; }

 private:
  struct DimEntry {
    familyStats* fam = nullptr;  // nullptr: the value is left out of its dimension
    std::string tagValue;        // the query tag's value; empty: none
  };
  struct TagEntry {
    familyStats* fam = nullptr;  // nullptr: name too long, no family
    std::string name, value;     // scrubbed; empty: the tag is skipped
    uint64_t key = 0;            // the tag-rate detector's key of name=value
  };
  using TextMap = std::unordered_map<std::string, DimEntry, TextHash, TextEq>;
  // A raw tag looked up without copying its texts.
  struct TagView {
    std::string_view Name, Value;
  };
  struct TagKeyHash {
    using is_transparent = void;
    size_t operator()(const TagView& t) const noexcept;
    size_t operator()(const Tag& t) const noexcept { return (*this)(TagView{t.Name, t.Value}); }
  };
  struct TagKeyEq {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      return SameText(a.Name, b.Name) && SameText(a.Value, b.Value);
    }
  };

  std::unordered_map<uint64_t, familyStats>& StatementMap(char initial);
  struct RecentStatement;
  // The statement family of (initial, id), made when new.
  familyStats& Statement(char initial, uint64_t id) {
    static_assert(kRecentStatements == 16, "the slot is the hash's top four bits");
    const uint64_t h = (id ^ static_cast<uint8_t>(initial)) * 0x9E3779B97F4A7C15ull;
    RecentStatement& r = recentStatements_[h >> 60];
    if (r.fam != nullptr && r.id == id && r.initial == initial) [[likely]]
      return *r.fam;
    return NewRecentStatement(r, initial, id);
  }
  // Out of line: the common path above stays small.
  [[gnu::noinline]] familyStats& NewRecentStatement(RecentStatement& r, char initial, uint64_t id);
  const DimEntry& Database(std::string_view raw);
  const DimEntry& User(std::string_view raw);
  const DimEntry& Caller(std::string_view raw);
  // A verb among the recent ones is found inline; any other takes the lookup out of line.
  familyStats* Verb(std::string_view raw) {
    for (size_t i = 0; i < recentVerbCount_; i++) {
      if (SameText(recentVerbs_[i].raw, raw)) return recentVerbs_[i].fam;
    }
    return NewRecentVerb(raw);
  }
  [[gnu::noinline]] familyStats* NewRecentVerb(std::string_view raw);
  // Counts e; now is read from the clock when first needed and kept for the caller's next event.
  void Take(const proto::query::QueryEvent& e, std::optional<platform::clock::Time>& now);
  familyStats* VerbLookup(std::string_view raw);
  const TagEntry& TagOf(const Tag& raw);
  void ClearCaches();
  void NewTagDetector();
  // Builds the sample body: statement families, totals (forced when final), dimensions and tags.
  void Fill(core::telemetry::Sample& s, bool final);
  void AddOwnCounters(core::telemetry::Sample& s) const;

  MetricsSettings& settings_;
  TagBlocker blocker_;
  QueryTagChan queryTags_;
  std::unique_ptr<EventQueue> events_queue_;
  platform::clock::Clock& clock_;

  std::unordered_map<uint64_t, familyStats> q_, f_, e_, p_, c_;
  familyStats totals_;
  std::unordered_map<std::string, familyStats> dbs_, users_, callers_, verbs_;
  TagFamilies tags_;
  familyStats taggedTotals_;
  histogram hist_;
  std::optional<queries::tagrate::Detector> detector_;
  uint64_t events_ = 0;
  uint64_t truncated_ = 0;
  uint64_t eventsAtSample_ = 0;
  core::ts::Ts currentSecond_;
  platform::clock::Time lastInsert_;

  // Raw texts to their families, so a repeated name is scrubbed once; cleared with the families.
  TextMap dbCache_, userCache_, callerCache_;
  std::unordered_map<std::string, familyStats*, TextHash, TextEq> verbCache_;
  // The last few verbs looked up and their families: a workload mixes a handful of verbs
  // (BEGIN, SELECT, UPDATE, ..., COMMIT), and these skip the hashing. Replaced in turn.
  struct RecentVerb {
    std::string raw;
    familyStats* fam = nullptr;
  };
  static constexpr size_t kRecentVerbs = 8;
  std::array<RecentVerb, kRecentVerbs> recentVerbs_;
  size_t recentVerbCount_ = 0;
  size_t recentVerbNext_ = 0;
  // Statement families by a hash of initial and id (a later one takes the slot): a workload
  // repeats a handful of statements, and these skip the map's hashing. Pointers into the maps
  // stay good until a family is erased, which clears them.
  struct RecentStatement {
    uint64_t id = 0;
    char initial = 0;
    familyStats* fam = nullptr;  // nullptr: empty slot
  };
  static constexpr size_t kRecentStatements = 16;
  std::array<RecentStatement, kRecentStatements> recentStatements_{};
  std::unordered_map<Tag, TagEntry, TagKeyHash, TagKeyEq> tagCache_;
  // Per-event scratch, kept to reuse its room.
  FamilyList list_;
  std::vector<QueryTag> pendingTags_;
  std::string errorCode_;
  // The tick's points on their way into its sample.
  PointBatch points_;
};

}  // namespace zr::agents::dbagent
