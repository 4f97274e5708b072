/*
 * Runs the agent's self-metric loops. Each loop collects events or reads stats until a tick
 * arrives. On each tick it builds a telemetry sample stamped with the tick time and sends it to
 * the stats channel unless dry run is set. TrackSamplesDigests also feeds newly queued digests
 * into a rate detector; on a high rate with autolimiting on, it raises the digest level LevelOf
 * supplies and posts a warning event. The login channel is process-wide state behind loginMu,
 * replaced through SetLoginEvents and fetched again on every pass of its loop.
 */
#include "agents/queryagent/sample_metrics.h"

#include <array>
#include <optional>
#include <vector>

#include "agents/dbagent/aggregator.h"
#include "agents/dbagent/settings.h"
#include "agents/dbstatus/dbstatus.h"
#include "agents/proto/mongo/digestlevel/digestlevel.h"
#include "agents/proto/mysql/digestlevel/digestlevel.h"
#include "agents/proto/pgsql/digestlevel/digestlevel.h"
#include "agents/proto/redis/digestlevel/digestlevel.h"
#include "agents/proto/tcp/sniffer/losses.h"
#include "agents/queries/ratedetector/ratedetector.h"
#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "log/log.h"
#include "platform/chan/chan.h"
#include "platform/gofmt/gofmt.h"
#include "platform/io/io.h"
#include "platform/sync/annotations.h"
#include "platform/sync/lock.h"

namespace zr::agents::queryagent {

namespace {

// Any protocol's level behind the interface: a process-wide one, or one it owns.
template <class L>
class LevelOfProtocol final : public DigestLevel {
 public:
  explicit LevelOfProtocol(std::shared_ptr<L> level) : level_(std::move(level)) {}
  bool Increase() override { return level_->Increase(); }
  void Reset() override { level_->Reset(); }

 private:
  std::shared_ptr<L> level_;
};

// Wraps a level the wrapper does not own. The aliasing constructor with an empty owner yields a
// pointer that never deletes level, so level must outlive the wrapper.
template <class L>
std::shared_ptr<DigestLevel> Wrap(L& level) {
  return std::make_shared<LevelOfProtocol<L>>(std::shared_ptr<L>(std::shared_ptr<L>(), &level));
}

// Indexed by SampleDigestState code: counters[code] is reported under names[code], so this order
// must match the codes.
constexpr std::array<const char*, 8> kStateSuffixes = {
    ".samples_sent.tput",        ".samples_failedsend.tput", ".samples_audit.tput", ".samples_important.tput",
    ".samples_ratelimited.tput", ".samples_dropped.tput",    ".digests_sent.tput",  ".digests_discarded.tput"};

// The longest the events still queued at the end are waited for.
constexpr platform::clock::Duration kFinalEventWait = std::chrono::seconds(3);

// At most this many states are handled per wake-up: the first one received plus up to 511 drained
// from the channel.
constexpr std::size_t kStateBatch = 512;

}  // namespace

// mongo, mysql and redis share process-wide levels wrapped without ownership. pgsql gets a new
// level built on the given decoder runtime and owned by its wrapper. An unknown name, or pgsql
// without a runtime, gives nullptr, and TrackSamplesDigests then never raises a level.
std::shared_ptr<DigestLevel> LevelOf(const std::string& name, std::shared_ptr<proto::pgsql::DecoderRuntime> pgsql) {
  if (name == "zr_mongo_query") return Wrap(proto::mongo::digestlevel::Level());
  if (name == "zr_mysql_query") return Wrap(proto::mysql::digestlevel::Level());
  if (name == "zr_pgsql_query") {
    if (!pgsql) return nullptr;
    auto level = proto::pgsql::digestlevel::NewLevel(std::move(pgsql));
    return std::make_shared<LevelOfProtocol<std::decay_t<decltype(*level)>>>(std::move(level));
  }
  if (name == "zr_redis_query") return Wrap(proto::redis::digestlevel::Level());
  return nullptr;
}

// Gathers the dbagent settings the metric loops use into one struct. digestLevel is left empty for
// the caller to set.
OwnMetricsSettings OwnMetricsFromSettings() {
  OwnMetricsSettings s;
  s.hostID = dbagent::HostID;
  s.dryRun = dbagent::DryRun;
  s.agentMetricName = dbagent::AgentMetricName;
  s.maxAvgDigestRate = dbagent::MaxAvgDigestRate;
  s.autolimitDigestRate = dbagent::AutolimitDigestRate;
  return s;
}

void TrackSamplesDigests(const OwnMetricsSettings& settings, std::shared_ptr<dbagent::EventPoster> api,
                         StateChan states, dbagent::TickChan tick, dbagent::StatsChan stats,
                         platform::clock::Clock& clock) {
  const uint64_t host = settings.hostID;
  const double threshold = settings.maxAvgDigestRate;
  auto detector = queries::ratedetector::New(threshold, clock);
  const std::shared_ptr<DigestLevel>& level = settings.digestLevel;
  const std::string prefix = "agents." + settings.agentMetricName;
  std::array<std::string, 8> names;
  for (std::size_t i = 0; i < names.size(); i++) names[i] = prefix + kStateSuffixes[i];
  const std::string avgName = prefix + ".digests.avg_tput", highName = prefix + ".digests.high_rate";
  // Cumulative since the loop started: these are never reset, and each tick reports their totals.
  std::array<uint64_t, 8> counters{};
  // Built only when a poster is given. Its failure callback logs the reason and the event's
  // message.
  std::optional<dbagent::EventQueue> events;
  if (api) {
    events.emplace(api, [](const dbagent::ServiceEvent& e, const std::string& why) {
      log::Warnf("Failed to send high distinct query rate event:%s", why);
      log::Printf("%s", e.Message);
    });
  }

  bool done = false;
  // The codes come a few per event: those already waiting are taken with the first under one
  // lock and one reading of the clock, not one wait each.
  std::vector<SampleDigestState> batch;
  batch.reserve(kStateBatch);
  platform::chan::Select sel(clock);
  sel.Recv(states, [&](std::optional<SampleDigestState> s) {
    // The clock is read once per batch, before the closed-channel check, and that one reading
    // timestamps every queued digest in the batch.
    const int64_t now = core::ts::FromTime(clock.Now()).v;
    if (!s) {
      done = true;
      return;
    }
    batch.clear();
    batch.push_back(*s);
    // This task is the only receiver: a channel holding values does not block.
    if (states->Len() != 0) states->RecvBatch(batch, kStateBatch - 1);
    uint64_t queued = 0;
    // Each in-range code bumps its counter, but only DigestQueued codes feed the distinct-digest
    // rate.
    for (const SampleDigestState code : batch) {
      if (code < counters.size()) {
        counters[code]++;
      } else {
        log::Warnf("Unknown Sample status sent to TrackSamplesDigests %d", static_cast<int>(code));
      }
      if (code == DigestQueued) queued++;
    }
    // Within one second the detector only sums what it is given.
    detector.Inc(static_cast<double>(queued), now);
  });
  // Each tick reports all eight counters and the detector's rate. The high-rate gauge is added
  // only while the rate is high.
  sel.Recv(tick, [&](std::optional<platform::clock::Time> t) {
    if (!t) {
      done = true;
      return;
    }
    core::telemetry::Sample sample;
    sample.Host = host;
    sample.Timestamp = core::ts::FromTime(*t);
    for (std::size_t i = 0; i < counters.size(); i++) {
      sample.Add(names[i], static_cast<double>(counters[i]), core::telemetry::SpecimenCumulative);
    }
    sample.Add(avgName, detector.Rate(), core::telemetry::SpecimenGauge);
    if (detector.HighRate()) {
      sample.Add(highName, 1, core::telemetry::SpecimenGauge);
      // The event is posted only when Increase reports that the level rose. With no level, or with
      // autolimit off, the high-rate gauge is still sent.
      if (settings.autolimitDigestRate && level && level->Increase()) {
        dbagent::ServiceEvent e;
        e.Start = core::ts::FromTime(clock.Now()).v;
        e.UUID = core::uuid::Rand();
        e.Host = host;
        e.Type = "High Distinct Query Rate";
        e.Metric = avgName;
        e.Level = "warn";
        e.Message = platform::gofmt::Sprintf(
            "High distinct query rate detected at ~%.1f new queries / sec. The digest level has been increased in the "
            "agent to limit the number of distinct queries. Please contact Zorvane for support.",
            detector.Rate());
        if (events) events->Post(std::move(e));
        // A new detector starts its rate over, so a further raise needs a new high rate measured
        // at the raised level.
        detector = queries::ratedetector::New(threshold, clock);
      }
    }
    // In dry run the sample is built and then dropped, while the detector and the level still act.
    if (!settings.dryRun) stats->Send(std::move(sample));
  });
  while (!done) sel.Wait();
  // Events still queued get up to kFinalEventWait to be posted. The Select returns on the queue's
  // done signal or the deadline, whichever comes first.
  if (!events) return;
  events->Close();
  platform::chan::Select end(clock);
  end.Recv(events->Done(), [] {});
  end.Until(clock.Now() + kFinalEventWait, [] {});
  end.Wait();
}

namespace chan = platform::chan;
namespace sniffer = proto::tcp::sniffer;
namespace telemetry = core::telemetry;
using telemetry::SpecimenCumulative;
using telemetry::SpecimenGauge;

namespace {

// Guards only the handle: LoginEvents returns it by value, so the holder can keep using that
// channel after another thread swaps the global.
platform::sync::BlockingMutex loginMu;
LoginEventChan loginEvents GUARDED_BY(loginMu);

telemetry::Sample NewTickSample(uint64_t hostID, platform::clock::Time t) {
  return telemetry::NewSample(hostID, core::ts::FromTime(t));
}

void Deliver(const StatsChan& stats, telemetry::Sample s, bool dryRun) {
  if (!dryRun) stats->Send(std::move(s));
}

double F(uint64_t v) { return static_cast<double>(v); }

}  // namespace

LoginEventChan LoginEvents() {
  platform::sync::MutexLock l(loginMu);
  return loginEvents;
}

void SetLoginEvents(LoginEventChan ch) {
  platform::sync::MutexLock l(loginMu);
  loginEvents = std::move(ch);
}

void SampleSnifferEvents(const OwnMetricsSettings& settings, const ConnEventChan& events, const TickChan& ticks,
                         const StatsChan& stats) {
  const std::string p = "agents." + settings.agentMetricName + ".connections";
  // Codes 1 to 9 in order, with their point names.
  const std::array<std::string, 9> names = {p + ".open.syn.tput",   p + ".open.nosyn.tput",    p + ".open.hint.tput",
                                            p + ".close.fin.tput",  p + ".close.rst.tput",     p + ".close.lru.tput",
                                            p + ".close.hint.tput", p + ".close.decoder.tput", p + ".encrypted.tput"};
  const std::string tracked = p + ".tracked.count";
  // What the connection handlers lost, by reason: their counters are process-wide.
  const std::string losses = "agents." + settings.agentMetricName + ".decoder.";
  // Indexed directly by connection state codes 1 to 9. Slot 0 and any code outside 1..9 are
  // ignored.
  std::array<uint64_t, 10> counts{};
  bool open = true;
  chan::Select sel;
  sel.Recv(events, [&](std::optional<sniffer::ConnectionState> c) {
    if (!c) {
      open = false;
      return;
    }
    if (*c >= 1 && *c <= 9) counts[*c]++;
  });
  sel.Recv(ticks, [&](std::optional<platform::clock::Time> t) {
    if (!t) {
      open = false;
      return;
    }
    auto s = NewTickSample(settings.hostID, *t);
    for (size_t c = 1; c <= 9; c++) s.Add(names[c - 1], F(counts[c]), SpecimenCumulative);
    // Signed: the counts start again with the loop while connections opened before still close.
    const int64_t opened = static_cast<int64_t>(counts[1] + counts[2] + counts[3]);
    const int64_t closed = static_cast<int64_t>(counts[4] + counts[5] + counts[6] + counts[7] + counts[8]);
    // With 10 opened and 12 closed since the loop began, tracked reports 0 rather than a negative
    // count.
    s.Add(tracked, opened > closed ? static_cast<double>(opened - closed) : 0.0, SpecimenGauge);
    // The losses are read fresh on each tick and sent as cumulative totals.
    for (const auto& [reason, n] : sniffer::HandlerLosses()) s.Add(losses + reason + ".tput", F(n), SpecimenCumulative);
    Deliver(stats, std::move(s), settings.dryRun);
  });
  while (open) sel.Wait();
}

// Binds the sniffer's per-device stats to the process-wide byte totals and the status check. The
// stats lambda holds s, keeping the sniffer alive as long as the source.
PacketStatsSource SnifferStatsSource(std::shared_ptr<sniffer::TcpConnectionSniffer> s) {
  PacketStatsSource src;
  src.stats = [s] { return s->GetPacketStats(); };
  src.global = [] { return sniffer::GetGlobalStats(); };
  src.alive = [] { return dbstatus::IsAlive(); };
  src.subsampleFactor = dbagent::SubsampleFactor;
  return src;
}

void SamplePacketStats(const std::string& device, const PacketStatsSource& src, const TickChan& ticks,
                       const StatsChan& stats, uint64_t hostID, bool hostBytes, bool dryRun) {
  const std::string d = "agents.all.libpcap." + telemetry::ScrubMetricNameComponent(device);
  bool readOnce = false;
  // Reads stats once per tick until the tick channel closes. End of data before any successful
  // read is retried on later ticks, but after one success it ends the loop. Other errors are
  // logged and that tick is skipped.
  while (auto t = ticks->Recv()) {
    Result<proto::pcap::stat::Stat> st = src.stats();
    if (!st) {
      if (platform::io::IsEndOfData(st.error())) {
        if (readOnce) return;
        continue;
      }
      log::Warnln("PacketStats: ", st.error().Text());
      continue;
    }
    readOnce = true;
    auto s = NewTickSample(hostID, *t);
    s.Add(d + ".packets_received.tput", st->Received, SpecimenCumulative);
    s.Add(d + ".packets_captured.tput", st->Captured, SpecimenCumulative);
    s.Add(d + ".packets_dropped.tput", st->Dropped, SpecimenCumulative);
    s.Add(d + ".packets_ifdropped.tput", st->IfDropped, SpecimenCumulative);
    for (const auto& [name, n] : st->DecodeErr) s.Add(d + ".packets_decerr_" + name + ".tput", n, SpecimenCumulative);
    // The reassembly's drops by reason, beside libpcap's own.
    for (const auto& [name, n] : st->TcpDropped) s.Add(d + ".tcp_dropped_" + name + ".tput", F(n), SpecimenCumulative);
    for (const auto& [name, n] : st->TcpDroppedBytes)
      s.Add(d + ".tcp_dropped_bytes_" + name + ".tput", F(n), SpecimenCumulative);
    s.Add(d + ".connections_tracked.count", st->ConnTracked, SpecimenGauge);
    // Host bytes are added only while the status check reports alive, and are scaled by
    // subsampleFactor: 1000 request bytes with factor 4 report 4000.
    if (hostBytes && src.alive()) {
      const auto [req, resp] = src.global();
      s.Add("host.status.bytes_received", F(req * src.subsampleFactor), SpecimenCumulative);
      s.Add("host.status.bytes_sent", F(resp * src.subsampleFactor), SpecimenCumulative);
    }
    Deliver(stats, std::move(s), dryRun);
  }
}

void SamplePacketStats(const std::string& device, std::shared_ptr<sniffer::TcpConnectionSniffer> s,
                       const TickChan& ticks, const StatsChan& stats, uint64_t hostID, bool hostBytes, bool dryRun) {
  SamplePacketStats(device, SnifferStatsSource(std::move(s)), ticks, stats, hostID, hostBytes, dryRun);
}

// A new Select is built on every pass, so a channel swapped in through SetLoginEvents is picked up
// at the next pass. When the login channel closes, the global is cleared and done is closed if
// given. Event 0 counts as blocked, 1 as failure and any other value as other.
void SampleLoginFailureEvents(const TickChan& ticks, const StatsChan& stats, uint64_t hostID, bool dryRun,
                              chan::Signal* done) {
  uint64_t blocked = 0, failure = 0, other = 0;
  for (;;) {
    bool ended = false;
    chan::Select sel;
    sel.Recv(LoginEvents(), [&](std::optional<LoginEvent> e) {
      if (!e) {
        SetLoginEvents(nullptr);
        if (done) done->Close();
        ended = true;
        return;
      }
      (*e == 0 ? blocked : *e == 1 ? failure : other)++;
    });
    sel.Recv(ticks, [&](std::optional<platform::clock::Time> t) {
      if (!t) {
        ended = true;
        return;
      }
      auto s = NewTickSample(hostID, *t);
      // These are per-interval values, since the three counters are zeroed after each tick.
      s.Add("host.auth.blocked.tput", F(blocked), SpecimenGauge);
      s.Add("host.auth.failure.tput", F(failure), SpecimenGauge);
      s.Add("host.auth.other.tput", F(other), SpecimenGauge);
      blocked = failure = other = 0;
      Deliver(stats, std::move(s), dryRun);
    });
    sel.Wait();
    if (ended) return;
  }
}

void SampleSynResponseEvents(const std::shared_ptr<chan::Chan<platform::clock::Duration>>& durations,
                             const TickChan& ticks, const StatsChan& stats, uint64_t hostID, bool dryRun) {
  uint64_t count = 0;
  int64_t sumNs = 0;
  bool open = true;
  chan::Select sel;
  sel.Recv(durations, [&](std::optional<platform::clock::Duration> d) {
    if (!d) {
      open = false;
      return;
    }
    count++;
    // A duration of zero or below counts as 1000 ns, so each response adds at least one
    // microsecond to time_us.
    sumNs += d->count() > 0 ? d->count() : 1000;
  });
  sel.Recv(ticks, [&](std::optional<platform::clock::Time> t) {
    if (!t) {
      open = false;
      return;
    }
    auto s = NewTickSample(hostID, *t);
    s.Add("host.connections.tput", F(count), SpecimenGauge);
    // time_us is the interval's total, not an average, and integer division truncates: 2500 ns in
    // total reports 2.
    s.Add("host.connections.time_us", static_cast<double>(sumNs / 1000), SpecimenGauge);
    count = 0;
    sumNs = 0;
    Deliver(stats, std::move(s), dryRun);
  });
  while (open) sel.Wait();
}

}  // namespace zr::agents::queryagent
