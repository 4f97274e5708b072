// Runs a capture through the agent's sample path: the sniffer with one PostgreSQL decoder per
// connection, the fan-out, on output 0 the metric aggregator offering its query tags to the tag
// upload, on output 1 the sampler with the digest queue uploading to the service API and the query
// log, and the metrics-agent link carrying the samples. After the capture it closes the events,
// waits for the final digest and tag uploads and for the link to have sent what is queued, and
// prints the outcome counts.
//
//   replay-samples --binding=HOST:PORT --api-uri=URI --run-dir=DIR [--api-token=T] [--host-id=N]
//                  [--query-log=FILE] [--link-wait=SECONDS] FILE
//
// Output, one line: "events=N sent=N send_failed=N audit=N important=N ratelimited=N dropped=N
// queued=N discarded=N". Without a metrics agent at DIR the link is given --link-wait seconds
// (default 10) to connect before it is stopped.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "agents/dbagent/dbagent.h"
#include "agents/dbagent/settings.h"
#include "agents/dbagent/tags.h"
#include "agents/proto/pcap/pcap.h"
#include "agents/proto/pgsql/servervars.h"
#include "agents/proto/pgsql/state.h"
#include "agents/proto/tcp/sniffer/generator.h"
#include "agents/proto/tcp/sniffer/sniffer.h"
#include "agents/queries/fanout.h"
#include "agents/queryagent/digests.h"
#include "agents/queryagent/querylog.h"
#include "agents/queryagent/sampler.h"
#include "agents/queryagent/samples.h"
#include "api-client/client.h"
#include "core/digest/testing_defaults.h"
#include "platform/task/task.h"
#include "wirenet/bind.h"
#include "wirenet/netsetup.h"

namespace {

namespace chan = zr::platform::chan;
namespace sniffer = zr::agents::proto::tcp::sniffer;
namespace queryagent = zr::agents::queryagent;
namespace dbagent = zr::agents::dbagent;
using zr::agents::proto::query::QueryEventPtr;

int Usage() {
  std::fprintf(stderr,
               "usage: replay-samples --binding=HOST:PORT --api-uri=URI --run-dir=DIR [--api-token=T] [--host-id=N] "
               "[--query-log=FILE] [--link-wait=SECONDS] FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string binding, apiURI, runDir, token = "replay", queryLog, file;
  uint64_t host = 42;
  int64_t linkWait = 10;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view name, std::string& out) {
      if (a.rfind(name, 0) != 0) return false;
      out = std::string(a.substr(name.size()));
      return true;
    };
    std::string num;
    if (value("--binding=", binding) || value("--api-uri=", apiURI) || value("--run-dir=", runDir) ||
        value("--api-token=", token) || value("--query-log=", queryLog)) {
      continue;
    }
    if (value("--host-id=", num) || value("--link-wait=", num)) {
      try {
        if (a.rfind("--host-id=", 0) == 0)
          host = std::stoull(num);
        else
          linkWait = std::stoll(num);
      } catch (...) {
        return Usage();
      }
    } else if (!a.empty() && a[0] != '-' && file.empty()) {
      file = std::string(a);
    } else {
      return Usage();
    }
  }
  const auto bound = zr::wirenet::ParseBinding(binding);
  if (!bound || apiURI.empty() || runDir.empty() || file.empty()) return Usage();

  zr::core::digest::fixtures::ApplyAgentDefaults();
  dbagent::AgentMetricName = "zr_pgsql_query";
  dbagent::DbType = "pgsql";
  dbagent::HostID = host;
  dbagent::MetricsAgentName = "zr-pgsql-metrics";
  // As the driver fills it from the default tag-denylist.
  dbagent::TagDenylistSet = {{"uuid", true}};
  if (!queryLog.empty()) {
    auto log = queryagent::QueryLog::Open(queryLog, 4096);
    if (!log) {
      std::fprintf(stderr, "replay-samples: %s\n", log.error().Text().c_str());
      return 1;
    }
    queryagent::QueryLogWriter = *log;
    dbagent::QueryLog = queryLog;
  }

  if (auto st = zr::wirenet::NetSetup("", false, false); !st) {
    std::fprintf(stderr, "replay-samples: %s\n", st.error().Text().c_str());
    return 1;
  }
  zr::api_client::SetAPIBaseURI(apiURI);
  auto client = zr::api_client::NewClient(token);
  auto h = zr::agents::proto::pcap::Pcap::OpenOffline(file);
  if (!h) {
    std::fprintf(stderr, "replay-samples: %s\n", h.error().Text().c_str());
    return 1;
  }
  auto decoded = chan::Make<QueryEventPtr>(1024);
  auto fan = zr::agents::queries::FanOut(decoded, 1024, 1, 1);
  uint64_t events = 0;
  // The metric aggregator's query tags, uploaded by ProcessTags. Neither loop gets a tick: the
  // capture is over well within the minute before a first upload, so the tags go up once, when
  // the tag channel closes.
  auto counted = chan::Make<QueryEventPtr>(1024);
  auto count = zr::platform::task::Go("count", [&, out = fan[0]] {
    while (auto e = out->Recv()) {
      events++;
      counted->Send(std::move(*e));
    }
    counted->Close();
  });
  dbagent::MetricsSettings metricsSettings = dbagent::MetricsSettingsFromOptions();
  const dbagent::TagSettings tagSettings = dbagent::TagSettingsFromOptions();
  auto queryTags = chan::Make<dbagent::QueryTag>(dbagent::kQueryTagSlots);
  auto noTicks = chan::Make<zr::platform::clock::Time>(0);
  auto metrics = zr::platform::task::Go("metrics", [&] {
    dbagent::SampleMetricsWith(metricsSettings, counted, chan::Make<zr::core::telemetry::Sample>(400), noTicks, noTicks,
                               nullptr, queryTags, nullptr, nullptr);
  });
  dbagent::ResultLogger tagLogger;
  zr::Status tagged;
  auto tagUpload = zr::platform::task::Go("tags", [&] {
    tagged = dbagent::ProcessTags(tagSettings, queryTags, noTicks, zr::api_client::UploaderOf(client.get()), tagLogger,
                                  "replay", nullptr);
  });

  // The queue's upload ticks: once a second, and closed at the end for the final upload.
  auto ticks = chan::Make<zr::platform::clock::Time>(1);
  chan::Signal ticking;
  auto ticker = zr::platform::task::Go("ticks", [&] {
    for (;;) {
      chan::Select sel;
      bool end = false;
      sel.Recv(ticking, [&] { end = true; });
      sel.Until(zr::platform::clock::Real().Now() + std::chrono::seconds(1), [] {});
      sel.Wait();
      if (end) break;
      (void)ticks->TrySend(zr::platform::clock::Real().Now());
    }
    ticks->Close();
  });
  auto queue = queryagent::NewDigestQueue(500, 20000, 0, queryagent::QueriesAPI(client.get()), ticks, nullptr,
                                          zr::platform::clock::Real());
  if (!queue) {
    std::fprintf(stderr, "replay-samples: %s\n", queue.error().Text().c_str());
    return 1;
  }
  auto samples = chan::Make<queryagent::SamplePtr>(102);
  auto states = chan::Make<queryagent::SampleDigestState>(500);
  uint64_t counts[8] = {};
  auto tracker = zr::platform::task::Go("states", [&] {
    while (auto c = states->Recv())
      if (*c < 8) counts[*c]++;
  });
  auto quit = chan::Make<int>(0);
  chan::Signal stop;
  // The decoders' runtime, which the link's server variables change.
  auto runtime = std::make_shared<zr::agents::proto::pgsql::DecoderRuntime>();
  auto link = zr::platform::task::Go("link", [&] {
    queryagent::ConnectToMetrics(samples, quit, runDir, host, zr::agents::proto::pgsql::NewMetricAgentDataChan(runtime),
                                 stop, dbagent::MetricsAgentName);
  });
  auto sampler = zr::platform::task::Go("sampler", [&] {
    (void)queryagent::SampleStats(queryagent::ConfigFromSettings(), fan[1], queue->get(), samples, states, false);
  });

  auto s = std::make_shared<sniffer::TcpConnectionSniffer>();
  s->device = file;
  s->handle = std::make_shared<sniffer::LibpcapTcpPacketGenerator>(*h);
  s->bindings = {sniffer::TcpAddr{bound->first.Bytes(), bound->second}};
  s->supportIPv6 = bound->first.Bytes().size() == 16;
  s->handlerFactory =
      zr::agents::proto::pgsql::NewConnectionHandlerFactory(decoded, zr::agents::proto::pgsql::NewDecoder({}, runtime));
  const zr::Status st = s->Run(1 << 20);

  // The ordered end: events, the sampler and the metric aggregator, the final tag upload, the
  // queue's final upload, then the samples on the link.
  decoded->Close();
  sampler.Join();
  count.Join();
  metrics.Join();
  queryTags->Close();
  tagUpload.Join();
  (*queue)->Close();
  ticking.Close();
  (*queue)->Done().Wait();
  ticker.Join();
  states->Close();
  tracker.Join();
  samples->Close();
  {
    bool ended = false;
    chan::Select sel;
    sel.Recv(quit, [&](std::optional<int>) { ended = true; });
    sel.Until(zr::platform::clock::Real().Now() + std::chrono::seconds(linkWait), [] {});
    sel.Wait();
    if (!ended) {
      stop.Close();
      (void)quit->Recv();
    }
  }
  link.Join();
  if (queryagent::QueryLogWriter) queryagent::QueryLogWriter->Close();
  std::printf(
      "events=%llu sent=%llu send_failed=%llu audit=%llu important=%llu ratelimited=%llu dropped=%llu "
      "queued=%llu discarded=%llu\n",
      (unsigned long long)events, (unsigned long long)counts[queryagent::SampleSent],
      (unsigned long long)counts[queryagent::SampleSendFailed], (unsigned long long)counts[queryagent::SampleAudit],
      (unsigned long long)counts[queryagent::SampleImportant],
      (unsigned long long)counts[queryagent::SampleRateLimited], (unsigned long long)counts[queryagent::SampleDropped],
      (unsigned long long)counts[queryagent::DigestQueued], (unsigned long long)counts[queryagent::DigestDiscarded]);
  std::fflush(stdout);
  if (!st) {
    std::fprintf(stderr, "replay-samples: %s\n", st.error().Text().c_str());
    return 1;
  }
  if (!tagged) {
    std::fprintf(stderr, "replay-samples: %s\n", tagged.error().Text().c_str());
    return 1;
  }
  return 0;
}
