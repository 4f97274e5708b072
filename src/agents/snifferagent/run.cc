#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "agents/checkin/checkin.h"
#include "agents/common/aggregator/aggregator.h"
#include "agents/dbagent/dbagent.h"
#include "agents/dbagent/settings.h"
#include "agents/dbagent/tags.h"
#include "agents/features/features.h"
#include "agents/options/options.h"
#include "agents/prof/prof.h"
#include "agents/proto/pgsql/servervars.h"
#include "agents/proto/tcp/sniffer/devices.h"
#include "agents/proto/tcp/sniffer/helper.h"
#include "agents/proto/tcp/sniffer/setup.h"
#include "agents/proto/tcp/sniffer/watchdog.h"
#include "agents/queries/fanout.h"
#include "agents/queryagent/digests.h"
#include "agents/queryagent/querylog.h"
#include "agents/queryagent/sample_metrics.h"
#include "agents/queryagent/sampler.h"
#include "agents/queryagent/samples.h"
#include "agents/signals/signals.h"
#include "agents/snifferagent/snifferagent.h"
#include "agents/snifferagent/stderr.h"
#include "agents/sys/apitraffic.h"
#include "agents/sys/locking/locking.h"
#include "api-client/services.h"
#include "core/digest/settings.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/telemetry.h"
#include "core/uuid/uuid.h"
#include "log/log.h"
#include "platform/gofmt/gofmt.h"
#include "platform/panic.h"
#include "platform/task/task.h"

namespace zr::agents::snifferagent {

namespace {

using core::telemetry::Sample;
using platform::chan::Chan;
using platform::chan::Make;
namespace sniffer = proto::tcp::sniffer;

// A long-running loop under the restart-on-panic runner, on a task of its own.
void GoRobust(std::string name, std::function<void()> fn) {
  platform::task::Go(std::move(name), [fn = std::move(fn)] { keepalong::Run(fn, RobustOptions); }).Detach();
}

// Writes straight to the standard error the process started with.
void WriteOriginalStderr(const std::string& text) {
  const int fd = OriginalStderr() >= 0 ? OriginalStderr() : 2;
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

std::string IPv6Text() {
  std::string t = dbagent::SupportIPv6.Is("auto") ? "auto->" : "";
  return t + (CaptureIPv6 ? "enabled" : "disabled");
}

void ReportConfigToAPI(const std::string& name) {
  api_client::ConfigData data;
  for (const auto& [opt, cur] : Cfg().CurrentConfig()) {
    api_client::ConfigElem e;
    const bool secret = cur.Sensitive || opt.rfind("secret-", 0) == 0;
    e.Value = secret && !cur.Value.empty() ? std::string("secret") : cur.Value;
    e.Source = cur.Source;
    e.Sensitive = cur.Sensitive;
    data.Elems[opt] = std::move(e);
  }
  auto r = ServiceClient->Agents().ReportConfig(dbagent::HostID, name, data);
  if (!r.Ok()) log::Warnf("can't report config to API: %s", r.Err->Text());
}

// An update frame: "Started", then "Exited" on every way out.
class UpdateFrame {
 public:
  explicit UpdateFrame(std::string name) : name_(std::move(name)) { checkin::Update(name_, "Started", ""); }
  ~UpdateFrame() { checkin::Update(name_, "Exited", ""); }

 private:
  std::string name_;
};

// The tag upload loop when query tags are on; the channel the metrics aggregator offers tags to,
// or none.
dbagent::QueryTagChan StartTags(const std::shared_ptr<core::polytick::Ticker>& oneSec, const dbagent::StatsChan& stats,
                                const std::string& name) {
  if (!dbagent::EnableQueryTags) return nullptr;
  auto tags = Make<dbagent::QueryTag>(dbagent::kQueryTagSlots);
  GoRobust("ProcessTags", [oneSec, tags, stats, name] {
    auto state = checkin::StartWithTimeout("ProcessTags", checkin::Duration(0));
    checkin::ExitGuard exit(state);
    auto sub = oneSec->Subscribe(state->Name());
    dbagent::ResultLogger reporter;
    if (auto st =
            dbagent::ProcessTags(tags, sub->C(), api_client::UploaderOf(ServiceClient.get()), reporter, name, stats);
        !st) {
      log::Warnf("query tags: %s", st.error().Text());
    }
    sub->Unsubscribe();
  });
  return tags;
}

// Digest tracking over the sampler's outcome codes; the driver closes the returned channel once
// the sampler has returned.
queryagent::StateChan StartDigestTracking(const std::shared_ptr<core::polytick::Ticker>& oneSec,
                                          const dbagent::StatsChan& stats, uint64_t host, bool dry) {
  auto states = Make<queryagent::SampleDigestState>(static_cast<std::size_t>(Opts().digest_queue_size));
  GoRobust("TrackSamplesDigests", [oneSec, states, stats, host, dry] {
    UpdateFrame frame("TrackSamplesDigests");
    auto sub = oneSec->Subscribe("TrackSamplesDigests");
    queryagent::TrackSamplesDigests(dbagent::ClientPoster(ServiceClient), states, sub->C(), stats, host, dry);
    sub->Unsubscribe();
  });
  return states;
}

// The CSV query log and its flush task. Rows buffered since the last tick are flushed once more
// when the ticks end, and before every other orderly exit of the process.
void StartQueryLog(const std::shared_ptr<core::polytick::Ticker>& oneSec, const std::string& path, int64_t bufferSize) {
  auto opened = queryagent::QueryLog::Open(path, bufferSize);
  if (!opened) {
    log::Warnf("couldn't open %s to log queries: %s", path, opened.error().Text());
    return;
  }
  queryagent::QueryLogWriter = *opened;
  auto sub = oneSec->Subscribe("CsvWriter");
  platform::task::Go("CsvWriter", [sub, w = *opened] {
    auto ticks = sub->C();
    while (ticks->Recv()) (void)w->Flush();
    (void)w->Flush();
    sub->Unsubscribe();
  }).Detach();
}

void FlushQueryLog() {
  if (auto w = queryagent::QueryLogWriter) (void)w->Flush();
}

// Every status-0 exit of the process other than the run function's return goes through here.
[[noreturn]] void ExitFlushed(int status) {
  FlushQueryLog();
  platform::task::Exit(status);
}

std::shared_ptr<features::Feature> QueryMetricsFeature;
std::shared_ptr<features::Feature> QuerySamplesFeature;

void initFeatures(const std::shared_ptr<core::polytick::Ticker>& oneSec, bool samplingDisabled, const std::string& name,
                  uint64_t host) {
  QueryMetricsFeature = features::Register("Query Metrics", "On-host query metrics");
  QueryMetricsFeature->SetState(features::ServiceState::Initializing);
  QuerySamplesFeature = features::Register("Query Samples", "Query samples");
  QuerySamplesFeature->SetState(samplingDisabled ? features::ServiceState::Disabled : features::ServiceState::Ok);
  if (!oneSec) return;
  auto sub = oneSec->Subscribe("FeatureSendLoop");
  GoRobust("FeatureSendLoop", [sub, name, host] {
    features::AgentsClient api(ServiceClient.get());
    features::SendLoop(name, host, api, sub->C());
    sub->Unsubscribe();
  });
}

using SampleChan = queryagent::SampleChan;
using StateChan = queryagent::StateChan;

// The sampler: fan-out output 1 through the filter chain; new digests to the digest queue and its
// upload task. The queue's final upload ends before the sampler reports its end, so a digest held
// at shutdown is not lost when the process ends right after.
void StartSampler(const std::shared_ptr<core::polytick::Ticker>& oneSec, const EventChan& events,
                  const SampleChan& samples, const StateChan& states, const std::shared_ptr<Chan<int>>& quit,
                  const Options& o) {
  GoRobust("SampleStats", [oneSec, events, samples, states, quit, size = o.digest_queue_size, slots = o.max_query_slots,
                           obfuscation = o.query_obfuscation] {
    UpdateFrame frame("SampleStats");
    auto sub = oneSec->Subscribe("DigestQueue");
    auto queue = queryagent::NewDigestQueue(size, slots, obfuscation, queryagent::QueriesAPI(ServiceClient.get()),
                                            sub->C(), nullptr);
    if (!queue) throw Panic("NewDigestQueue: " + queue.error().Text());
    if (auto st =
            queryagent::SampleStats(queryagent::ConfigFromSettings(), events, queue->get(), samples, states, false);
        !st) {
      throw Panic("SampleStats: " + st.error().Text());
    }
    sub->Unsubscribe();
    (*queue)->Close();
    platform::chan::Select wait;
    wait.Recv((*queue)->Done(), [] {});
    wait.Until(platform::clock::Real().Now() + queryagent::kFinalUploadWait + std::chrono::seconds(1), [] {});
    wait.Wait();
    quit->Send(1);
  });
}

// Under dry-run the samples go nowhere: drained, then the end is reported on quit.
void StartSamplesDrain(const SampleChan& samples, const std::shared_ptr<Chan<int>>& quit) {
  platform::task::Go("samplesDrain", [samples, quit] {
    while (samples->Recv()) {
    }
    quit->Send(1);
  }).Detach();
}

// Posts an event now and waits for the answer: its uuid, or empty when the post failed.
std::string PostEvent(uint64_t host, std::string type, std::string level, std::string message) {
  api_client::Event e;
  e.Start = static_cast<uint32_t>(std::time(nullptr));
  e.UUID = core::uuid::Rand();
  e.Host = host;
  e.Type = std::move(type);
  e.Level = std::move(level);
  e.Message = std::move(message);
  return ServiceClient->Events().Create(e).Ok() ? e.UUID : std::string();
}

// The "Pcap" check-in state of the first live device; "Query Metrics" mirrors it.
std::shared_ptr<checkin::State> PcapState;

// The network watchdog's exit function after 61 minutes without two-way traffic.
void sendNoTrafficEvent(const std::string& name, uint64_t host) {
  if (dbagent::DryRun) return;
  const std::string uuid =
      PostEvent(host, "No TCP Captured", "info",
                platform::gofmt::Sprintf("%s has not sniffed traffic for the past %d minutes; restarting", name,
                                         sniffer::kWatchdogIdleLimit));
  if (PcapState) PcapState->Error(uuid);
  checkin::Send(host);
}

void StartNetworkWatchdog(const Options& o, const platform::chan::Signal& quit, const std::string& name,
                          uint64_t host) {
  PcapState = checkin::StartWithTimeout("Pcap", checkin::Duration(0));
  if (QueryMetricsFeature) QueryMetricsFeature->MirrorCheckin(PcapState);
  std::vector<std::string> devices;
  if (!o.capture_device.empty()) devices.push_back(o.capture_device);
  sniffer::WatchdogHooks hooks;
  hooks.ok = [state = PcapState] { state->Ok(); };
  hooks.error = [state = PcapState](const std::string& e) { state->Error(e); };
  hooks.exitFn = [name, host] { sendNoTrafficEvent(name, host); };
  hooks.exitProcess = [](int status) { ExitFlushed(status); };
  platform::task::Go("Watchdog", [devices, binding = RawBinding, ipv6 = CaptureIPv6, quit, hooks] {
    sniffer::Watchdog(devices, binding, ipv6, quit, hooks);
  }).Detach();
}

// The connection-event and login-event self-metrics. The login loop closes loginDone once
// LoginEvents is closed in the shutdown.
void StartSelfMetrics(const std::shared_ptr<core::polytick::Ticker>& oneSec, const queryagent::StatsChan& stats,
                      const queryagent::ConnEventChan& lruChannel, platform::chan::Signal loginDone) {
  const uint64_t host = dbagent::HostID;
  const bool dry = dbagent::DryRun;
  GoRobust("SampleSnifferEvents", [oneSec, stats, lruChannel, host, dry] {
    UpdateFrame frame("SampleSnifferEvents");
    auto sub = oneSec->Subscribe("SampleSnifferEvents");
    queryagent::SampleSnifferEvents(lruChannel, sub->C(), stats, host, dry);
    sub->Unsubscribe();
  });
  queryagent::SetLoginEvents(Make<queryagent::LoginEvent>(64));
  GoRobust("SampleLoginFailureEvents", [oneSec, stats, host, dry, loginDone]() mutable {
    UpdateFrame frame("SampleLoginFailureEvents");
    auto sub = oneSec->Subscribe("SampleLoginFailureEvents");
    queryagent::SampleLoginFailureEvents(sub->C(), stats, host, dry, &loginDone);
    sub->Unsubscribe();
  });
}

// The capture statistics of one live device; the first device also reports the host's bytes.
void StartPacketStats(const std::shared_ptr<core::polytick::Ticker>& oneSec, const queryagent::StatsChan& stats,
                      const std::string& device, const sniffer::SnifferPtr& s, bool first) {
  const std::string name = "SamplePacketStats-" + core::telemetry::ScrubMetricNameComponent(device);
  GoRobust(name, [oneSec, stats, device, s, first, name, host = dbagent::HostID, dry = dbagent::DryRun] {
    UpdateFrame frame(name);
    auto sub = oneSec->Subscribe(name);
    queryagent::SamplePacketStats(device, s, sub->C(), stats, host, first, dry);
    sub->Unsubscribe();
  });
}

// The link to the metrics agent (under dry-run a drain of samples instead). Returns the channel on
// which the link, or the drain, reports its end; none when neither runs.
std::shared_ptr<Chan<int>> StartMetricsLink(const queryagent::SampleChan& samples, platform::chan::Signal stop) {
  if (dbagent::DryRun && !samples) return nullptr;
  auto quit = Make<int>(0);
  if (dbagent::DryRun) {
    StartSamplesDrain(samples, quit);
    return quit;
  }
  GoRobust("connectToMetrics", [samples, quit, stop, runDir = Opts().run_dir] {
    queryagent::ConnectToMetrics(samples, quit, runDir, dbagent::HostID, proto::pgsql::MetricAgentDataChan(), stop,
                                 dbagent::MetricsAgentName);
  });
  return quit;
}

}  // namespace

void RunSnifferAgent(bool withSynResponse, sniffer::TcpConnectionHandlerFactory factory) {
  Options& o = Opts();
  const std::string name = Cfg().Name;
  const std::string version = Cfg().Version.String();
  const uint64_t host = dbagent::HostID;
  const bool dry = dbagent::DryRun;

  // 1. The single-instance lock.
  if (!options::IsSupervisorChild()) {
    if (auto st = sys::locking::LockProcess(o.lock_dir, platform::gofmt::Sprintf("%s_%d", name, host)); !st) {
      WriteOriginalStderr("another instance appears to be running: " + st.error().Text() + "\n");
      platform::task::Exit(5);
    }
  }
  // 2. The shared ticker on whole seconds.
  auto oneSec = core::polytick::New(std::chrono::seconds(1), std::chrono::seconds(1));
  // 3. The banner, without credentials in the API address.
  log::Printf(
      "%s version %s (%s/%d) on host %d starting, binding to %s (IPv6 %s) maxConn=%d maxDigestSlots=%d, %ssending "
      "to %v and %s",
      name, version, o.capture_mode, o.num_procs, host, RawBinding, IPv6Text(), o.max_conn, o.max_query_slots,
      o.capture_subsampling ? platform::gofmt::Sprintf("subsampling 2**%d, ", o.capture_subsampling) : std::string(),
      o.aggr_uri.Values(), RedactURI(o.api_uri));
  // 4. Signals.
  platform::task::Go("HandleStandardSignals", [name, version, host] {
    signals::Handler h;
    h.name = name;
    h.version = version;
    h.post = [host](const std::string& msg) { checkin::SendShutdownEvent(ServiceClient.get(), host, msg); };
    h.exit = [](int status) { ExitFlushed(status); };
    signals::HandleStandardSignals(std::move(h));
  }).Detach();
  // 5. The configuration report.
  if (o.fetch_config) ReportConfigToAPI(name);
  // 6. The CSV query log.
  if (!dbagent::QueryLog.empty()) StartQueryLog(oneSec, dbagent::QueryLog, o.query_log_buffer_size);
  // 7. Profiling.
  if (!o.profiling.empty()) {
    platform::task::Go("Profile", [host, name, opt = o.profiling] {
      Error e = prof::Profile(
          [host, name](const std::string& kind, const std::string& body) -> Status {
            auto r = ServiceClient->Agents().SendProfile(host, name, kind, body);
            if (!r.Ok()) return Err(*r.Err);
            return {};
          },
          opt);
      log::Println(e.Text());
    }).Detach();
  }
  // 8. Check-in.
  checkin::Setup(name, version, Cfg().BuildVersion, ServiceClient.get());
  if (!dry) {
    checkin::Send(host);
    checkin::SendStartupEvent(ServiceClient.get(), host, name, version);
  }

  // 9. Channels and loops.
  auto stats = Make<Sample>(400);
  SampleChan samples;
  if (!o.disable_sampling) samples = Make<queryagent::SamplePtr>(kQueryEventsCapacity / 10);
  platform::chan::Signal connectMetricsExitRequest;
  std::shared_ptr<Chan<int>> quitSendSamples = StartMetricsLink(samples, connectMetricsExitRequest);
  auto quitSendAgg = Make<int>(0);
  platform::chan::Signal watchdogQuit;
  auto quitSampleStats = Make<int>(0);
  if (!dry) {
    GoRobust("SendLoop", [oneSec, host, token = o.api_token] {
      auto sub = oneSec->Subscribe("SendLoop");
      checkin::SendLoop(token, host, sub->C());
      sub->Unsubscribe();
    });
  }
  if (!dry) {
    GoRobust("GetApiTraffic", [oneSec, stats, host, name] {
      auto state = checkin::StartWithTimeout("GetApiTraffic", checkin::Duration(0));
      checkin::ExitGuard exit(state);
      auto sub = oneSec->Subscribe(state->Name());
      sys::GetApiTraffic(
          stats, host, name, sub->C(),
          [] {
            const api_client::Stats st = api_client::GetStats();
            return sys::ApiTraffic{st.Requests, st.Bytes, st.BySegment};
          },
          [state] { state->Ok(); });
      sub->Unsubscribe();
    });
  }
  initFeatures(oneSec, o.disable_sampling, name, host);
  auto fan = queries::FanOut(QueryEvents(), 1024, o.block_fanout ? 2 : 1, o.block_fanout ? 0 : 1);
  auto queryTags = StartTags(oneSec, stats, name);
  auto droppedSamples = StartDigestTracking(oneSec, stats, host, dry);
  GoRobust("SampleMetrics", [oneSec, out = fan[0], stats, queryTags] {
    auto state = checkin::StartWithTimeout("SampleMetrics", checkin::Duration(0));
    checkin::ExitGuard exit(state);
    auto sub = oneSec->Subscribe(state->Name());
    // The 60 s timer belongs to this run of the frame and stops with it.
    auto minute = core::polytick::New(std::chrono::seconds(60), std::chrono::seconds(-1));
    auto minuteSub = minute->Subscribe("minute");
    dbagent::SampleMetrics(out, stats, sub->C(), minuteSub->C(), core::digest::AddDenylistedTag, queryTags,
                           ServiceClient, state);
    // The tag loop uploads what it holds once no more tags come.
    if (queryTags) queryTags->Close();
    minute->Stop();
    sub->Unsubscribe();
  });
  StartSampler(oneSec, fan[1], samples, droppedSamples, quitSampleStats, o);
  auto lruChannel = Make<sniffer::ConnectionState>(64);
  platform::chan::Signal loginEventsDone;
  StartSelfMetrics(oneSec, stats, lruChannel, loginEventsDone);
  if (dry) {
    platform::task::Go("statsDrain", [stats] {
      while (stats->Recv()) {
      }
    }).Detach();
  } else {
    GoRobust("SendToAggregator", [stats, quitSendAgg, addrs = o.aggr_uri.Values(), bin = o.aggr_bin_proto, name] {
      common::aggregator::SendToAggregator(addrs, bin, name, stats, quitSendAgg);
    });
  }

  // 10. Capture.
  sniffer::SynResponseChan synResponses;
  if (withSynResponse) synResponses = Make<platform::clock::Duration>(64);
  auto configure = [&](const sniffer::SnifferPtr& s) {
    s->ReportIncompletePayload(ReportIncomplete);
    s->SetSyncMode(CaptureMode);
    s->ConnectionEvent = lruChannel;
  };
  const auto sub8 = static_cast<uint8_t>(o.capture_subsampling);
  if (!o.dump_file.empty() || !o.pcap_helper.empty()) {
    sniffer::SnifferResult s;
    if (!o.dump_file.empty()) {
      log::Printf("creating %s sniffer agent for file: %s", name, o.dump_file);
      s = sniffer::NewTcpDumpSniffer(o.dump_file, o.binding, CaptureIPv6, static_cast<int>(o.vlan_level),
                                     static_cast<int>(o.vlan_id), true, sub8, synResponses, factory);
      if (!s) log::Fatalf("error creating sniffer: %s", s.error().Text());
    } else {
      log::Printf("creating %s sniffer agent with pcap helper: %s", name, o.pcap_helper);
      s = sniffer::NewTcpDumpHelper(o.pcap_helper, o.binding, o.capture_buflen, o.capture_snaplen, CaptureIPv6,
                                    static_cast<int>(o.vlan_level), static_cast<int>(o.vlan_id), true, sub8,
                                    synResponses, factory);
      if (!s) log::Fatalf("error running helper: %s", s.error().Text());
    }
    configure(*s);
    checkin::Update("sniffer.Run", "Started", "");
    if (auto st = (*s)->Run(o.max_conn); !st) log::Warnf("sniffer: %s", st.error().Text());
    checkin::Update("sniffer.Run", "Exited", "");
    platform::clock::Real().Sleep(std::chrono::seconds(1));
  } else {
    bool retried = false;
    std::optional<std::string> ipv6Error;
    for (bool again = true; again;) {
      again = false;
      auto devices = sniffer::GetCaptureDevices(o.capture_device, o.binding, CaptureIPv6, false);
      std::vector<std::string> names;
      for (const auto& d : devices) names.push_back(d.String());
      log::Printf("Capture devices (%d) can be: %v", devices.size(), names);
      std::vector<sniffer::Netdevice> kept;
      for (const auto& d : devices) {
        if (!d.Err && !d.Binds.empty()) kept.push_back(d);
      }
      if (kept.size() != devices.size()) {
        if (!kept.empty()) {
          std::vector<std::string> k;
          for (const auto& d : kept) k.push_back(d.String());
          log::Printf("Capture devices (%d) will be: %v", kept.size(), k);
        } else {
          log::Printf("No capture device matched binding=%s", o.binding);
          if (!dry) platform::clock::Real().Sleep(std::chrono::seconds(60));
        }
      }
      for (size_t i = 0; i < kept.size(); i++) {
        const auto& dev = kept[i];
        log::Printf("creating %s sniffer agent for device %d of %d: %v", name, i + 1, kept.size(), dev.String());
        auto s = sniffer::NewTcpConnectionSniffer(dev, o.capture_buflen, o.capture_snaplen, o.capture_timeout,
                                                  CaptureIPv6, static_cast<int>(o.vlan_level),
                                                  static_cast<int>(o.vlan_id), true, sub8, synResponses, factory);
        if (!s) {
          if (s.error().AsIPv6issue() && CaptureIPv6 && i == 0 && !retried) {
            log::Warnf("NewTcpConnectionSniffer failed, will retry with IPv6 disabled.  Error: %s", s.error().Text());
            CaptureIPv6 = false;
            retried = true;
            ipv6Error = s.error().Text();
            again = true;
            break;
          }
          log::Fatalf("error creating sniffer: %s", s.error().Text());
        }
        if (i == 0) StartNetworkWatchdog(o, watchdogQuit, name, host);
        if (i == 0 && ipv6Error) {
          platform::task::Go("ipv6Event", [host, name, err = *ipv6Error] {
            (void)PostEvent(host, "IPv6 capture failed", "warn",
                            platform::gofmt::Sprintf("could not sniff IPv6 traffic on %s: %s", name, err));
          }).Detach();
        }
        configure(*s);
        StartPacketStats(oneSec, stats, dev.Name, *s, i == 0);
        if (i == 0) checkin::Update("sniffer.Run", "Started", "");
        if (i + 1 < kept.size()) {
          platform::task::Go("extraSniffer", [oneSec, s = *s, dev = dev.Name, limit = o.max_conn] {
            auto dsub = oneSec->DrySubscribe("sniffer.Run." + dev);
            (void)s->Run(limit);
            dsub->Unsubscribe();
            platform::clock::Real().Sleep(std::chrono::seconds(10));
            log::Println("Forcing exit from", dev, "sniffer");
            ExitFlushed(0);
          }).Detach();
        } else {
          auto dsub = oneSec->DrySubscribe("sniffer.Run." + dev.Name);
          (void)(*s)->Run(o.max_conn);
          checkin::Update("sniffer.Run", "Exited", "");
          dsub->Unsubscribe();
        }
      }
    }
  }

  // Ordered shutdown.
  QueryEvents()->Close();
  watchdogQuit.Close();
  lruChannel->Close();
  (void)quitSampleStats->Recv();
  droppedSamples->Close();
  if (samples) samples->Close();
  connectMetricsExitRequest.Close();
  if (quitSendSamples) (void)quitSendSamples->Recv();
  if (auto login = queryagent::LoginEvents()) login->Close();
  loginEventsDone.Wait();
  oneSec->Stop();
  platform::task::Go("exitWatchdog", [oneSec, name, version] {
    platform::clock::Real().Sleep(std::chrono::seconds(4));
    std::vector<std::string> left;
    for (const auto& [n, c] : oneSec->DroppedDetails()) {
      if (n != "ticker") left.push_back(n);
    }
    if (!left.empty()) {
      log::Printf("%s version %s exiting main. Some tickers didn't exit: %v", name, version, left);
    } else {
      log::Printf("%s version %s exiting main. SendToAggregator didn't exit.", name, version);
    }
    ExitFlushed(0);
  }).Detach();
  oneSec->FinishCh().Wait();
  stats->Close();
  if (!dry) (void)quitSendAgg->Recv();
  log::Printf("%s version %s exiting main", name, version);
  if (synResponses) synResponses->Close();
  if (auto w = queryagent::QueryLogWriter) w->Close();
}

}  // namespace zr::agents::snifferagent
