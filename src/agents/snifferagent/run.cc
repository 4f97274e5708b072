#include <unistd.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>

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
#include "core/digest/pgsql/pgsql.h"
#include "core/polytick/polytick.h"
#include "core/signals/signals.h"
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
using Ticker = std::shared_ptr<core::polytick::Ticker>;

RunSeams& Seams() {
  static RunSeams* s = new RunSeams();  // read by detached tasks that may outlive main
  return *s;
}

platform::clock::Clock& DriverClock() { return Seams().clock ? *Seams().clock : platform::clock::Real(); }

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

void FlushQueryLog() {
  if (auto w = queryagent::QueryLogWriter) (void)w->Flush();
}

// Every status-0 exit of the process other than the run function's return goes through here. The
// grace timer is armed before the query log is flushed: a write that blocks (a full pipe, a stalled
// network file system) or a row being written under the log's lock cannot hold the exit.
[[noreturn]] void ExitFlushed(int status) { platform::task::ExitAfter(status, FlushQueryLog); }

// How a loop reports itself to check-in and takes its ticks.
enum class FrameKind {
  kNone,    // no check-in, no subscription of its own
  kTicks,   // no check-in; subscribes under its name
  kUpdate,  // Update "Started", "Exited" on every way out; subscribes under its name (or subName)
  kState,   // a check-in state whose Exit runs on every way out; subscribes under its name
};

struct LoopSpec {
  // A constructor rather than aggregate rows, so a row names only what differs from the defaults.
  LoopSpec(std::string n, bool r = true, FrameKind k = FrameKind::kNone, std::string sub = {})
      : name(std::move(n)), robust(r), frame(k), subName(std::move(sub)) {}
  std::string name;
  bool robust = true;  // under the restart-on-panic runner, else a plain task
  FrameKind frame = FrameKind::kNone;
  std::string subName;                                // kUpdate: the subscription when not the name
  std::shared_ptr<core::polytick::Subscriber> given;  // a subscription taken before the start, reused
  std::function<void()> after;                        // after a normal return of the body
};

// An update frame: "Started", then "Exited" on every way out.
class UpdateFrame {
 public:
  explicit UpdateFrame(std::string name) : name_(std::move(name)) { checkin::Update(name_, "Started", ""); }
  ~UpdateFrame() { checkin::Update(name_, "Exited", ""); }

 private:
  std::string name_;
};

std::shared_ptr<features::Feature> QueryMetricsFeature;
std::shared_ptr<features::Feature> QuerySamplesFeature;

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

// What the shutdown does for one stage; empty when the stage has nothing to stop.
using Stop = std::function<void()>;

// One run of the driver: a table of stages, their channels and everything they share.
class Run {
 public:
  Run(bool withSynResponse, sniffer::TcpConnectionHandlerFactory factory,
      std::shared_ptr<proto::pgsql::DecoderRuntime> runtime)
      : withSynResponse_(withSynResponse),
        factory_(std::move(factory)),
        runtime_(std::move(runtime)),
        o_(Opts()),
        name_(Cfg().Name),
        version_(Cfg().Version.String()),
        host_(dbagent::HostID),
        dry_(dbagent::DryRun) {}

  // Starts every stage in table order, then runs the stops in reverse.
  void Main();

  struct Stage {
    const char* name;
    Stop (Run::*start)();
    const char* why;  // why its stop stands where it does in the shutdown; for none, what ends it
  };
  static const Stage kStages[];

 private:
  // The stages' starts, in table order; each returns its stop.
  Stop Lock();
  Stop Banner();
  Stop StartSignals();
  Stop OpenQueryLog();
  Stop MakeSynResponses();
  Stop ArmExitLine();
  Stop MakeStats();
  Stop StartTicker();
  Stop StartCsvFlush();
  Stop StartProfiling();
  Stop StartServiceCalls();
  Stop MakeLoginEvents();
  Stop StartLink();
  Stop StartCheckinSendLoop();
  Stop StartApiTraffic();
  Stop initFeatures();
  Stop StartFanOut();
  Stop StartQueryTags();
  Stop StartMetricAggregator();
  Stop StartDigestTracking();
  Stop StartSampler();
  Stop StartConnectionEvents();
  Stop StartResponseTiming();
  Stop StartLoginEventLoop();
  Stop StartAggregatorSender();
  Stop Capture();

  // The own-metrics settings with the digest level a high digest rate raises.
  queryagent::OwnMetricsSettings DigestTrackingSettings() const {
    auto s = queryagent::OwnMetricsFromSettings();
    s.digestLevel = queryagent::LevelOf(s.agentMetricName, runtime_);
    return s;
  }
  // Starts a loop in its frame; the loop factory may put another body in place of the real one.
  void Start(LoopSpec spec, LoopBody body);
  void CaptureOneSource();
  std::vector<sniffer::Netdevice> MatchingDevices();
  void CaptureDevices();
  void Configure(const sniffer::SnifferPtr& s);
  void StartNetworkWatchdog();
  void StartPacketStats(const std::string& device, const sniffer::SnifferPtr& s, bool first);
  void RunCapture(const sniffer::SnifferPtr& s, const std::string& device);
  void StartExitWatchdog();

  const bool withSynResponse_;
  const sniffer::TcpConnectionHandlerFactory factory_;
  const std::shared_ptr<proto::pgsql::DecoderRuntime> runtime_;
  const Options& o_;
  const std::string name_;
  const std::string version_;
  const uint64_t host_;
  const bool dry_;
  Wiring w_;
  std::shared_ptr<queryagent::QueryLog> queryLog_;
  platform::chan::Signal serviceCallsDone_;
};

// The stages in start order. The shutdown runs their stops in reverse, so each stage's stop comes
// after the stops of every stage below it: a channel closes from its writers' side once they
// have stopped, and a loop without a stop ends when its input closes or its ticks end. A stage
// that only makes a channel (stats, login events, the response-timing channel) stands where its
// stop must run; the loop that reads it starts further down, at its place in the start order.
const Run::Stage Run::kStages[] = {
    {"lock", &Run::Lock, "none: held until the process ends"},
    {"banner", &Run::Banner, "none"},
    {"signals", &Run::StartSignals, "none: a signal ends the process at any time, without the shutdown"},
    {"query log", &Run::OpenQueryLog,
     "closed last: only the sampler wrote rows, and a write stalled under the log's lock can hold no other stop"},
    {"response-timing channel", &Run::MakeSynResponses,
     "closed on the way out: the captures that wrote it are over, its loop ended with its ticks"},
    {"exit line", &Run::ArmExitLine, "logged once every loop has ended and stats has drained"},
    {"stats", &Run::MakeStats,
     "closed once the ticker has finished, since every loop sends into it; then waits for the sender (not under "
     "dry-run)"},
    {"ticker", &Run::StartTicker,
     "stopped once every loop with an input of its own has ended, so ticks end only the rest; arms the exit "
     "watchdog, which ends the process when the rest takes over 4 s"},
    {"CSV flush", &Run::StartCsvFlush, "none: ends with its ticks, after one more flush"},
    {"profiling", &Run::StartProfiling, "none: ends with the process"},
    {"start-up calls", &Run::StartServiceCalls, "none here: the capture's stop waits for them first"},
    {"login events", &Run::MakeLoginEvents,
     "closed after the link has ended and before the ticker stops, so its loop ends by its input, not its ticks"},
    {"metrics-agent link", &Run::StartLink,
     "stopped after the sampler, which writes samples; under dry-run the drain ends when samples closes"},
    {"check-in send loop", &Run::StartCheckinSendLoop, "none: ends with its ticks"},
    {"API traffic", &Run::StartApiTraffic, "none: ends with its ticks"},
    {"features", &Run::initFeatures, "none: ends with its ticks"},
    {"fan-out", &Run::StartFanOut, "none: ends when QueryEvents closes, and closes its outputs"},
    {"query tags", &Run::StartQueryTags, "none: ends with its ticks, taking the tags queued till then"},
    {"metric aggregator", &Run::StartMetricAggregator,
     "none: ends when fan-out output 0 closes (with its ticks under dry-run)"},
    {"digest tracking", &Run::StartDigestTracking, "none: ends when droppedSamples closes"},
    {"sampler", &Run::StartSampler,
     "after the capture, whose end closes its input; once it has returned, its outputs droppedSamples and samples "
     "close"},
    {"connection events", &Run::StartConnectionEvents, "none: ends when lruChannel closes"},
    {"response timing", &Run::StartResponseTiming, "none: ends with its ticks"},
    {"login-event loop", &Run::StartLoginEventLoop, "none: ends when LoginEvents closes"},
    {"aggregator sender", &Run::StartAggregatorSender, "none: ends when stats closes"},
    {"capture", &Run::Capture,
     "first: waits for the start-up calls beside it, then closes what the captures wrote (QueryEvents, lruChannel) "
     "and watchdogQuit, after which a live capture's watchdog ends the process within 10 s"},
};

void Run::Main() {
  std::vector<std::pair<const Stage*, Stop>> stops;
  for (const Stage& stage : kStages) {
    if (Stop stop = (this->*stage.start)()) stops.emplace_back(&stage, std::move(stop));
  }
  for (auto it = stops.rbegin(); it != stops.rend(); ++it) {
    const auto started = DriverClock().Now();
    it->second();
    log::Debugf("stopped %s in %v", it->first->name, DriverClock().Since(started));
  }
}

void Run::Start(LoopSpec spec, LoopBody body) {
  if (Seams().loop) body = Seams().loop(spec.name, w_, std::move(body));
  auto frame = [spec, body = std::move(body), oneSec = w_.oneSec] {
    LoopFrame f;
    std::optional<UpdateFrame> update;
    std::optional<checkin::ExitGuard> exit;
    switch (spec.frame) {
      case FrameKind::kNone: f.sub = spec.given; break;
      case FrameKind::kTicks: f.sub = oneSec->Subscribe(spec.name); break;
      case FrameKind::kUpdate:
        update.emplace(spec.name);
        f.sub = oneSec->Subscribe(spec.subName.empty() ? spec.name : spec.subName);
        break;
      case FrameKind::kState:
        f.state = checkin::StartWithTimeout(spec.name, checkin::Duration(0));
        exit.emplace(f.state);
        f.sub = oneSec->Subscribe(f.state->Name());
        break;
    }
    body(f);
    if (f.sub) f.sub->Unsubscribe();
    if (spec.after) spec.after();
  };
  if (spec.robust) {
    platform::task::Go(spec.name, [frame = std::move(frame)] { keepalong::Run(frame, RobustOptions); }).Detach();
  } else {
    platform::task::Go(spec.name, std::move(frame)).Detach();
  }
}

// The single-instance lock, unless a supervisor runs this process.
Stop Run::Lock() {
  if (options::IsSupervisorChild()) return {};
  if (auto st = sys::locking::LockProcess(o_.lock_dir, platform::gofmt::Sprintf("%s_%d", name_, host_)); !st) {
    WriteOriginalStderr("another instance appears to be running: " + st.error().Text() + "\n");
    platform::task::Exit(5);
  }
  return {};
}

// The banner, without credentials in the API address.
Stop Run::Banner() {
  log::Printf(
      "%s version %s (%s/%d) on host %d starting, binding to %s (IPv6 %s) maxConn=%d maxDigestSlots=%d, %ssending "
      "to %v and %s",
      name_, version_, o_.capture_mode, o_.num_procs, host_, RawBinding, IPv6Text(), o_.max_conn, o_.max_query_slots,
      o_.capture_subsampling ? platform::gofmt::Sprintf("subsampling 2**%d, ", o_.capture_subsampling) : std::string(),
      o_.aggr_uri.Values(), RedactURI(o_.api_uri));
  return {};
}

// The three signals reach the channel before this returns, so a signal from now on gets the
// orderly exit even while the handler's task has not started yet.
Stop Run::StartSignals() {
  core::signals::Install();
  platform::task::Go("HandleStandardSignals", [name = name_, version = version_, host = host_] {
    signals::Handler h;
    h.name = name;
    h.version = version;
    h.post = [host](const std::string& msg) { checkin::SendShutdownEvent(ServiceClient.get(), host, msg); };
    h.exit = [](int status) { ExitFlushed(status); };
    signals::HandleStandardSignals(std::move(h));
  }).Detach();
  return {};
}

// The CSV query log, when one is named. Every orderly exit of the process flushes it.
Stop Run::OpenQueryLog() {
  const std::string& path = dbagent::QueryLog;
  if (path.empty()) return {};
  auto opened = queryagent::QueryLog::Open(path, o_.query_log_buffer_size);
  if (!opened) {
    log::Warnf("couldn't open %s to log queries: %s", path, opened.error().Text());
    return {};
  }
  queryLog_ = *opened;
  queryagent::QueryLogWriter = queryLog_;
  return [file = queryLog_] { file->Close(); };
}

// The channel of response times, with the response-timing switch.
Stop Run::MakeSynResponses() {
  if (!withSynResponse_) return {};
  w_.synResponses = Make<platform::clock::Duration>(64);
  return [ch = w_.synResponses] { ch->Close(); };
}

Stop Run::ArmExitLine() {
  return [name = name_, version = version_] { log::Printf("%s version %s exiting main", name, version); };
}

// stats carries every loop's metric samples to the aggregator sender (or its drain).
Stop Run::MakeStats() {
  w_.stats = Make<Sample>(400);
  w_.quitSendAgg = Make<int>(0);
  return [stats = w_.stats, quit = w_.quitSendAgg, dry = dry_] {
    stats->Close();
    if (!dry) (void)quit->Recv();
  };
}

// The shared ticker on whole seconds.
Stop Run::StartTicker() {
  w_.oneSec = core::polytick::New(std::chrono::seconds(1), std::chrono::seconds(1), DriverClock());
  return [this] {
    w_.oneSec->Stop();
    StartExitWatchdog();
    w_.oneSec->FinishCh().Wait();
  };
}

// Flushes the query log's buffered rows on every tick, and once more when the ticks end.
Stop Run::StartCsvFlush() {
  if (!queryLog_) return {};
  LoopSpec spec{"CsvWriter", false};
  spec.given = w_.oneSec->Subscribe("CsvWriter");
  Start(std::move(spec), [w = queryLog_](const LoopFrame& f) {
    auto ticks = f.sub->C();
    while (ticks->Recv()) (void)w->Flush();
    (void)w->Flush();
  });
  return {};
}

Stop Run::StartProfiling() {
  if (o_.profiling.empty()) return {};
  platform::task::Go("Profile", [host = host_, name = name_, opt = o_.profiling] {
    Error e = prof::Profile(
        [host, name](const std::string& kind, const std::string& body) -> Status {
          auto r = ServiceClient->Agents().SendProfile(host, name, kind, body);
          if (!r.Ok()) return Err(*r.Err);
          return {};
        },
        opt);
    log::Println(e.Text());
  }).Detach();
  return {};
}

// The configuration report, the first check-in and the start-up event decide nothing about the
// capture, so they run beside it, in that order: a stalled service cannot keep the capture
// closed. The capture's stop waits for them, so a short capture still reports.
Stop Run::StartServiceCalls() {
  checkin::Setup(name_, version_, Cfg().BuildVersion, ServiceClient.get());
  const bool report = o_.fetch_config;
  if (!report && dry_) {
    serviceCallsDone_.Close();
    return {};
  }
  platform::task::Go("startupCalls", [report, dry = dry_, host = host_, name = name_, version = version_,
                                      done = serviceCallsDone_]() mutable {
    if (report) ReportConfigToAPI(name);
    if (!dry) {
      checkin::Send(host);
      checkin::SendStartupEvent(ServiceClient.get(), host, name, version);
    }
    done.Close();
  }).Detach();
  return {};
}

// LoginEvents and the signal its loop closes once it has seen LoginEvents closed.
Stop Run::MakeLoginEvents() {
  queryagent::SetLoginEvents(Make<queryagent::LoginEvent>(64));
  return [done = w_.loginEventsDone] {
    if (auto login = queryagent::LoginEvents()) login->Close();
    done.Wait();
  };
}

// samples (unless disable-sampling) and its reader: the link to the metrics agent, under dry-run
// a drain.
Stop Run::StartLink() {
  if (!o_.disable_sampling) w_.samples = Make<queryagent::SamplePtr>(kQueryEventsCapacity / 10);
  if (dry_ && w_.samples) {
    w_.quitSendSamples = Make<int>(0);
    Start({"samplesDrain", false}, [samples = w_.samples, quit = w_.quitSendSamples](const LoopFrame&) {
      while (samples->Recv()) {
      }
      quit->Send(1);
    });
  } else if (!dry_) {
    w_.quitSendSamples = Make<int>(0);
    Start({"connectToMetrics"},
          [samples = w_.samples, quit = w_.quitSendSamples, stop = w_.linkStop, runDir = o_.run_dir, host = host_,
           vars = proto::pgsql::NewMetricAgentDataChan(runtime_)](const LoopFrame&) {
            queryagent::ConnectToMetrics(samples, quit, runDir, host, vars, stop, dbagent::MetricsAgentName);
          });
  } else {
    return {};
  }
  return [stop = w_.linkStop, quit = w_.quitSendSamples]() mutable {
    stop.Close();
    (void)quit->Recv();
  };
}

Stop Run::StartCheckinSendLoop() {
  if (dry_) return {};
  Start({"SendLoop", true, FrameKind::kTicks},
        [host = host_, token = o_.api_token](const LoopFrame& f) { checkin::SendLoop(token, host, f.sub->C()); });
  return {};
}

Stop Run::StartApiTraffic() {
  if (dry_) return {};
  Start({"GetApiTraffic", true, FrameKind::kState}, [stats = w_.stats, host = host_, name = name_](const LoopFrame& f) {
    sys::GetApiTraffic(
        stats, host, name, f.sub->C(),
        [] {
          const api_client::Stats st = api_client::GetStats();
          return sys::ApiTraffic{st.Requests, st.Bytes, st.BySegment};
        },
        [state = f.state] { state->Ok(); });
  });
  return {};
}

Stop Run::initFeatures() {
  QueryMetricsFeature = features::Register("Query Metrics", "On-host query metrics");
  QueryMetricsFeature->SetState(features::ServiceState::Initializing);
  QuerySamplesFeature = features::Register("Query Samples", "Query samples");
  QuerySamplesFeature->SetState(o_.disable_sampling ? features::ServiceState::Disabled : features::ServiceState::Ok);
  if (!w_.oneSec) return {};
  LoopSpec spec{"FeatureSendLoop"};
  spec.given = w_.oneSec->Subscribe("FeatureSendLoop");
  Start(std::move(spec), [name = name_, host = host_](const LoopFrame& f) {
    features::AgentsClient api(ServiceClient.get());
    features::SendLoop(name, host, api, f.sub->C());
  });
  return {};
}

// Output 0 to the metric aggregator, output 1 to the sampler; with block-fanout both block.
Stop Run::StartFanOut() {
  w_.fan = queries::FanOut(QueryEvents(), 1024, o_.block_fanout ? 2 : 1, o_.block_fanout ? 0 : 1);
  return {};
}

Stop Run::StartQueryTags() {
  if (!dbagent::EnableQueryTags) return {};
  w_.queryTags = Make<dbagent::QueryTag>(dbagent::kQueryTagSlots);
  Start({"ProcessTags", true, FrameKind::kState}, [tags = w_.queryTags, stats = w_.stats, name = name_,
                                                   settings = dbagent::TagSettingsFromOptions()](const LoopFrame& f) {
    dbagent::ResultLogger reporter;
    if (auto st = dbagent::ProcessTags(settings, tags, f.sub->C(), api_client::UploaderOf(ServiceClient.get()),
                                       reporter, name, stats);
        !st) {
      log::Warnf("query tags: %s", st.error().Text());
    }
  });
  log::Printf("Query Tags enabled");
  return {};
}

Stop Run::StartMetricAggregator() {
  // The blocker denies tags in the digester's shared lists.
  Start({"SampleMetrics", true, FrameKind::kState},
        [out = w_.fan[0], stats = w_.stats, queryTags = w_.queryTags,
         settings = std::make_shared<dbagent::MetricsSettings>(dbagent::MetricsSettingsFromOptions()),
         tagLists = runtime_->tagLists](const LoopFrame& f) {
          // The 60 s timer belongs to this run of the frame and stops with it.
          auto minute = core::polytick::New(std::chrono::seconds(60), std::chrono::seconds(-1));
          auto minuteSub = minute->Subscribe("minute");
          dbagent::SampleMetrics(
              *settings, out, stats, f.sub->C(), minuteSub->C(),
              [tagLists](std::string_view name) { tagLists->AddDenylisted(name); }, queryTags, ServiceClient, f.state);
          // The tag loop uploads what it holds once no more tags come.
          if (queryTags) queryTags->Close();
          minute->Stop();
        });
  return {};
}

// droppedSamples, written by the sampler below, and its reader.
Stop Run::StartDigestTracking() {
  w_.droppedSamples = Make<queryagent::SampleDigestState>(static_cast<std::size_t>(o_.digest_queue_size));
  Start({"TrackSamplesDigests", true, FrameKind::kUpdate},
        [states = w_.droppedSamples, stats = w_.stats, settings = DigestTrackingSettings()](const LoopFrame& f) {
          queryagent::TrackSamplesDigests(settings, dbagent::ClientPoster(ServiceClient), states, f.sub->C(), stats);
        });
  return {};
}

// The sampler: fan-out output 1 through the filter chain; new digests to the digest queue and its
// upload task. The queue's final upload ends before the sampler reports its end, so a digest held
// at shutdown is not lost when the process ends right after.
Stop Run::StartSampler() {
  w_.quitSampleStats = Make<int>(0);
  LoopSpec spec{"SampleStats", true, FrameKind::kUpdate, "DigestQueue"};
  spec.after = [quit = w_.quitSampleStats] { quit->Send(1); };
  Start(std::move(spec), [events = w_.fan[1], samples = w_.samples, states = w_.droppedSamples,
                          size = o_.digest_queue_size, slots = o_.max_query_slots,
                          obfuscation = o_.query_obfuscation](const LoopFrame& f) {
    auto queue = queryagent::NewDigestQueue(size, slots, obfuscation, queryagent::QueriesAPI(ServiceClient.get()),
                                            f.sub->C(), nullptr);
    if (!queue) throw Panic("NewDigestQueue: " + queue.error().Text());
    if (auto st =
            queryagent::SampleStats(queryagent::ConfigFromSettings(), events, queue->get(), samples, states, false);
        !st) {
      throw Panic("SampleStats: " + st.error().Text());
    }
    f.sub->Unsubscribe();
    (*queue)->Close();
    platform::chan::Select wait;
    wait.Recv((*queue)->Done(), [] {});
    wait.Until(platform::clock::Real().Now() + queryagent::kFinalUploadWait + std::chrono::seconds(1), [] {});
    wait.Wait();
  });
  return [quit = w_.quitSampleStats, states = w_.droppedSamples, samples = w_.samples] {
    (void)quit->Recv();
    states->Close();
    if (samples) samples->Close();
  };
}

// lruChannel, written by every sniffer, and its reader.
Stop Run::StartConnectionEvents() {
  w_.lruChannel = Make<sniffer::ConnectionState>(64);
  Start({"SampleSnifferEvents", true, FrameKind::kUpdate},
        [lru = w_.lruChannel, stats = w_.stats, settings = queryagent::OwnMetricsFromSettings()](const LoopFrame& f) {
          queryagent::SampleSnifferEvents(settings, lru, f.sub->C(), stats);
        });
  return {};
}

Stop Run::StartResponseTiming() {
  if (!w_.synResponses) return {};
  Start({"SampleSynResponseEvents", true, FrameKind::kUpdate},
        [syn = w_.synResponses, stats = w_.stats, host = host_, dry = dry_](const LoopFrame& f) {
          queryagent::SampleSynResponseEvents(syn, f.sub->C(), stats, host, dry);
        });
  return {};
}

Stop Run::StartLoginEventLoop() {
  Start({"SampleLoginFailureEvents", true, FrameKind::kUpdate},
        [stats = w_.stats, host = host_, dry = dry_, done = w_.loginEventsDone](const LoopFrame& f) mutable {
          queryagent::SampleLoginFailureEvents(f.sub->C(), stats, host, dry, &done);
        });
  return {};
}

// The aggregator sender, under dry-run a drain of stats.
Stop Run::StartAggregatorSender() {
  if (dry_) {
    Start({"statsDrain", false}, [stats = w_.stats](const LoopFrame&) {
      while (stats->Recv()) {
      }
    });
  } else {
    Start({"SendToAggregator"},
          [stats = w_.stats, quit = w_.quitSendAgg, addrs = o_.aggr_uri.Values(), bin = o_.aggr_bin_proto,
           name = name_](const LoopFrame&) { common::aggregator::SendToAggregator(addrs, bin, name, stats, quit); });
  }
  return {};
}

// Capture: a file, else the helper, else live devices. The last capture runs on this task.
Stop Run::Capture() {
  if (!o_.dump_file.empty() || !o_.pcap_helper.empty()) {
    CaptureOneSource();
  } else {
    CaptureDevices();
  }
  return [this] {
    serviceCallsDone_.Wait();
    QueryEvents()->Close();
    w_.watchdogQuit.Close();
    w_.lruChannel->Close();
  };
}

void Run::StartNetworkWatchdog() {
  PcapState = checkin::StartWithTimeout("Pcap", checkin::Duration(0));
  if (QueryMetricsFeature) QueryMetricsFeature->MirrorCheckin(PcapState);
  std::vector<std::string> devices;
  if (!o_.capture_device.empty()) devices.push_back(o_.capture_device);
  sniffer::WatchdogHooks hooks;
  hooks.ok = [state = PcapState] { state->Ok(); };
  hooks.error = [state = PcapState](const std::string& e) { state->Error(e); };
  hooks.exitFn = [name = name_, host = host_] { sendNoTrafficEvent(name, host); };
  hooks.exitProcess = [](int status) { ExitFlushed(status); };
  hooks.clock = &DriverClock();
  auto run = Seams().watchdog;
  if (!run) run = sniffer::Watchdog;
  platform::task::Go("Watchdog", [run, devices, binding = RawBinding, ipv6 = CaptureIPv6, quit = w_.watchdogQuit,
                                  hooks] {
    run(devices, binding, ipv6, quit, hooks);
  }).Detach();
}

// The capture statistics of one live device; the first device also reports the host's bytes.
void Run::StartPacketStats(const std::string& device, const sniffer::SnifferPtr& s, bool first) {
  const std::string name = "SamplePacketStats-" + core::telemetry::ScrubMetricNameComponent(device);
  Start({name, true, FrameKind::kUpdate},
        [stats = w_.stats, device, s, first, host = host_, dry = dry_](const LoopFrame& f) {
          queryagent::SamplePacketStats(device, s, f.sub->C(), stats, host, first, dry);
        });
}

// What every sniffer takes from the run, whatever its source.
void Run::Configure(const sniffer::SnifferPtr& s) {
  s->ReportIncompletePayload(ReportIncomplete);
  s->SetSyncMode(CaptureMode);
  s->ConnectionEvent = w_.lruChannel;
}

// A capture that ends by an error is a failure of the whole run, never an orderly end.
void Run::RunCapture(const sniffer::SnifferPtr& s, const std::string& device) {
  auto sub = device.empty() ? nullptr : w_.oneSec->DrySubscribe("sniffer.Run." + device);
  const Status st = s->Run(o_.max_conn);
  if (!st) log::Fatalf("error running sniffer: %s", st.error().Text());
  if (sub) sub->Unsubscribe();
}

// A capture file or the capture helper.
void Run::CaptureOneSource() {
  const auto sub8 = static_cast<uint8_t>(o_.capture_subsampling);
  sniffer::SnifferResult s;
  if (!o_.dump_file.empty()) {
    log::Printf("creating %s sniffer agent for file: %s", name_, o_.dump_file);
    s = sniffer::NewTcpDumpSniffer(o_.dump_file, o_.binding, CaptureIPv6, static_cast<int>(o_.vlan_level),
                                   static_cast<int>(o_.vlan_id), true, sub8, w_.synResponses, factory_);
    if (!s) log::Fatalf("error creating sniffer: %s", s.error().Text());
  } else {
    log::Printf("creating %s sniffer agent with pcap helper: %s", name_, o_.pcap_helper);
    s = sniffer::NewTcpDumpHelper(o_.pcap_helper, o_.binding, o_.capture_buflen, o_.capture_snaplen, CaptureIPv6,
                                  static_cast<int>(o_.vlan_level), static_cast<int>(o_.vlan_id), true, sub8,
                                  w_.synResponses, factory_);
    if (!s) log::Fatalf("error running helper: %s", s.error().Text());
  }
  Configure(*s);
  checkin::Update("sniffer.Run", "Started", "");
  RunCapture(*s, "");
  checkin::Update("sniffer.Run", "Exited", "");
  DriverClock().Sleep(std::chrono::seconds(1));
}

// The devices discovery finds, without those that carry an error or have no bind. When that
// leaves none, waits a minute (not under dry-run) before the shutdown.
std::vector<sniffer::Netdevice> Run::MatchingDevices() {
  auto discover = Seams().devices;
  if (!discover) {
    discover = [](const std::string& device, const std::string& binding, bool ipv6) {
      return sniffer::GetCaptureDevices(device, binding, ipv6, false);
    };
  }
  auto devices = discover(o_.capture_device, o_.binding, CaptureIPv6);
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
      log::Printf("No capture device matched binding=%s", o_.binding);
      if (!dry_) DriverClock().Sleep(std::chrono::seconds(60));
    }
  }
  return kept;
}

// One sniffer per matching device: every device but the last captures on a task of its own, the
// last on this one. When the first device cannot capture IPv6, discovery runs once more without.
void Run::CaptureDevices() {
  const auto sub8 = static_cast<uint8_t>(o_.capture_subsampling);
  std::optional<std::string> ipv6Error;
  for (bool again = true; again;) {
    again = false;
    const auto kept = MatchingDevices();
    for (size_t i = 0; i < kept.size(); i++) {
      const auto& dev = kept[i];
      log::Printf("creating %s sniffer agent for device %d of %d: %v", name_, i + 1, kept.size(), dev.String());
      auto s = Seams().liveSniffer ? Seams().liveSniffer(dev, CaptureIPv6)
                                   : sniffer::NewTcpConnectionSniffer(
                                         dev, o_.capture_buflen, o_.capture_snaplen, o_.capture_timeout, CaptureIPv6,
                                         static_cast<int>(o_.vlan_level), static_cast<int>(o_.vlan_id), true, sub8,
                                         w_.synResponses, factory_);
      if (!s) {
        if (s.error().AsIPv6issue() && CaptureIPv6 && i == 0 && !ipv6Error) {
          log::Warnf("NewTcpConnectionSniffer failed, will retry with IPv6 disabled.  Error: %s", s.error().Text());
          CaptureIPv6 = false;
          ipv6Error = s.error().Text();
          again = true;
          break;
        }
        log::Fatalf("error creating sniffer: %s", s.error().Text());
      }
      if (i == 0) StartNetworkWatchdog();
      if (i == 0 && ipv6Error) {
        platform::task::Go("ipv6Event", [host = host_, name = name_, err = *ipv6Error] {
          (void)PostEvent(host, "IPv6 capture failed", "warn",
                          platform::gofmt::Sprintf("could not sniff IPv6 traffic on %s: %s", name, err));
        }).Detach();
      }
      Configure(*s);
      StartPacketStats(dev.Name, *s, i == 0);
      if (i == 0) checkin::Update("sniffer.Run", "Started", "");
      if (i + 1 < kept.size()) {
        platform::task::Go("extraSniffer", [this, s = *s, dev = dev.Name] {
          RunCapture(s, dev);
          DriverClock().Sleep(std::chrono::seconds(10));
          log::Println("Forcing exit from", dev, "sniffer");
          ExitFlushed(0);
        }).Detach();
      } else {
        RunCapture(*s, dev.Name);
        checkin::Update("sniffer.Run", "Exited", "");
      }
    }
  }
}

// Once the ticker has stopped: if the process still runs 4 s later, names what is left and ends it.
void Run::StartExitWatchdog() {
  platform::task::Go("exitWatchdog", [oneSec = w_.oneSec, name = name_, version = version_] {
    DriverClock().Sleep(std::chrono::seconds(4));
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
}

}  // namespace

void SetRunSeamsForTest(RunSeams seams) { Seams() = std::move(seams); }

std::vector<std::string> RunStageNames() {
  std::vector<std::string> names;
  for (const auto& stage : Run::kStages) names.emplace_back(stage.name);
  return names;
}

void RunSnifferAgent(bool withSynResponse, sniffer::TcpConnectionHandlerFactory factory,
                     std::shared_ptr<proto::pgsql::DecoderRuntime> runtime) {
  // The run lives to the end of the process: tasks it starts may outlive this call.
  auto* run = new Run(withSynResponse, std::move(factory), std::move(runtime));
  run->Main();
}

}  // namespace zr::agents::snifferagent
