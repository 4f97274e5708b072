#include "agents/queryagent/sample_metrics.h"

#include <array>
#include <optional>

#include "agents/dbagent/aggregator.h"
#include "agents/dbagent/settings.h"
#include "agents/proto/mongo/digestlevel/digestlevel.h"
#include "agents/proto/mysql/digestlevel/digestlevel.h"
#include "agents/proto/pgsql/digestlevel/digestlevel.h"
#include "agents/proto/redis/digestlevel/digestlevel.h"
#include "agents/queries/ratedetector/ratedetector.h"
#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "log/log.h"
#include "platform/chan/chan.h"
#include "platform/gofmt/gofmt.h"

namespace zr::agents::queryagent {
namespace {

// Any protocol's level behind the interface.
template <class L>
class LevelOfProtocol final : public DigestLevel {
 public:
  explicit LevelOfProtocol(L& level) : level_(level) {}
  bool Increase() override { return level_.Increase(); }
  void Reset() override { level_.Reset(); }

 private:
  L& level_;
};

template <class L>
std::shared_ptr<DigestLevel> Wrap(L& level) {
  return std::make_shared<LevelOfProtocol<L>>(level);
}

constexpr std::array<const char*, 8> kStateSuffixes = {
    ".samples_sent.tput",        ".samples_failedsend.tput", ".samples_audit.tput", ".samples_important.tput",
    ".samples_ratelimited.tput", ".samples_dropped.tput",    ".digests_sent.tput",  ".digests_discarded.tput"};

// The longest the events still queued at the end are waited for.
constexpr platform::clock::Duration kFinalEventWait = std::chrono::seconds(3);

}  // namespace

std::shared_ptr<DigestLevel> LevelOf(const std::string& name) {
  if (name == "zr_mongo_query") return Wrap(proto::mongo::digestlevel::Level());
  if (name == "zr_mysql_query") return Wrap(proto::mysql::digestlevel::Level());
  if (name == "zr_pgsql_query") return Wrap(proto::pgsql::digestlevel::Level());
  if (name == "zr_redis_query") return Wrap(proto::redis::digestlevel::Level());
  return nullptr;
}

void TrackSamplesDigests(std::shared_ptr<dbagent::EventPoster> api, StateChan states, dbagent::TickChan tick,
                         dbagent::StatsChan stats, uint64_t host, bool dryRun, platform::clock::Clock& clock) {
  const double threshold = dbagent::MaxAvgDigestRate;
  auto detector = queries::ratedetector::New(threshold, clock);
  const std::shared_ptr<DigestLevel> level = LevelOf(dbagent::AgentMetricName);
  const std::string prefix = "agents." + dbagent::AgentMetricName;
  std::array<std::string, 8> names;
  for (std::size_t i = 0; i < names.size(); i++) names[i] = prefix + kStateSuffixes[i];
  const std::string avgName = prefix + ".digests.avg_tput", highName = prefix + ".digests.high_rate";
  std::array<uint64_t, 8> counters{};
  std::optional<dbagent::EventQueue> events;
  if (api) {
    events.emplace(api, [](const dbagent::ServiceEvent& e, const std::string& why) {
      log::Warnf("Failed to send high distinct query rate event:%s", why);
      log::Printf("%s", e.Message);
    });
  }

  bool done = false;
  platform::chan::Select sel(clock);
  sel.Recv(states, [&](std::optional<SampleDigestState> s) {
    const int64_t now = core::ts::FromTime(clock.Now()).v;
    if (!s) {
      done = true;
      return;
    }
    if (*s < counters.size()) {
      counters[*s]++;
    } else {
      log::Warnf("Unknown Sample status sent to TrackSamplesDigests %d", static_cast<int>(*s));
    }
    detector.Inc(*s == DigestQueued ? 1 : 0, now);
  });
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
      if (dbagent::AutolimitDigestRate && level && level->Increase()) {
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
        detector = queries::ratedetector::New(threshold, clock);
      }
    }
    if (!dryRun) stats->Send(std::move(sample));
  });
  while (!done) sel.Wait();
  if (!events) return;
  events->Close();
  platform::chan::Select end(clock);
  end.Recv(events->Done(), [] {});
  end.Until(clock.Now() + kFinalEventWait, [] {});
  end.Wait();
}

}  // namespace zr::agents::queryagent
