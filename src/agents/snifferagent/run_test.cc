// The run function on fake capture devices, fake loops and a fake clock. Each run happens in a
// child process (a death test): the driver ends its process on every way out, and the run's
// process-wide state starts fresh. The child writes its log lines and the test's notes to a
// journal file that the test reads once the child has ended.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/dbagent/settings.h"
#include "agents/proto/pgsql/state.h"
#include "agents/proto/tcp/sniffer/generator.h"
#include "agents/queryagent/querylog.h"
#include "agents/snifferagent/snifferagent.h"
#include "api-client/client.h"
#include "log/destination.h"
#include "log/log.h"
#include "platform/clock/clock.h"
#include "platform/http/testing_fake.h"
#include "platform/io/io.h"
#include "platform/panic.h"
#include "platform/task/task.h"
#include "wirenet/netsetup.h"

namespace zr::agents::snifferagent {
namespace {

namespace sniffer = proto::tcp::sniffer;
using platform::clock::FakeClock;
using platform::http::testing::FakeService;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

constexpr const char* kBanner = "zr-pgsql-query version 1.8.429 (sync/1) on host 42 starting, binding to ";
constexpr const char* kExitingMain = "[INFO] zr-pgsql-query version 1.8.429 exiting main";

// The child's journal: log lines (without the process id) and notes, each after the fake clock's
// whole seconds since the start ("+61 [INFO] ..."). Written with write(2), so nothing is lost when
// the process ends at once.
class Journal final : public log::Destination {
 public:
  Journal(const std::string& path, FakeClock& clock)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)),
        clock_(clock),
        start_(clock.Now()) {}
  Result<std::size_t> Write(std::string_view bytes) override {
    std::string s(bytes);
    if (const size_t p = s.find("] pid["); p != std::string::npos) {
      if (const size_t e = s.find("] ", p + 6); e != std::string::npos) s.erase(p + 2, e + 2 - (p + 2));
    }
    Put(s);
    return bytes.size();
  }
  void Note(const std::string& text) { Put(text + "\n"); }

 private:
  void Put(const std::string& line) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now() - start_).count();
    const std::string out = "+" + std::to_string(secs) + " " + line;
    (void)!::write(fd_, out.data(), out.size());
  }
  int fd_;
  FakeClock& clock_;
  platform::clock::Time start_;
};

// A capture source without packets: its loop runs the test's hook, then the capture ends.
class IdleSource final : public sniffer::TcpPacketGenerator {
 public:
  explicit IdleSource(std::function<void()> during) : during_(std::move(during)) {}
  void BreakLoop() override {}
  void Close() override {}
  int32_t Datalink() override { return 1; }
  Result<proto::pcap::pkt::TcpPacket> GetPacket() override { return Err(platform::io::EndOfData()); }
  Result<proto::pcap::stat::Stat> GetStats() override { return proto::pcap::stat::Stat{}; }
  void LoopWithCallback(int, proto::pcap::OwnedPacketFunc) override {}
  void LoopWithCallbackAllocless(int, proto::pcap::PacketFunc) override {
    if (during_) during_();
  }
  Result<uint32_t> Setfilter(const std::string&) override { return 1u; }

 private:
  std::function<void()> during_;
};

sniffer::Netdevice Device(const std::string& name) {
  sniffer::Netdevice d;
  d.Name = name;
  d.Binds = {sniffer::TcpAddr{{10, 0, 0, 1}, 5432}};
  return d;
}

// One run of the driver as the test sets it up.
struct RunSetup {
  bool dry = false;
  bool tags = false;
  bool syn = false;
  std::string supportIPv6 = "auto";
  bool ipv6 = false;
  std::function<void(Options&)> options;
  std::vector<sniffer::Netdevice> devices = {Device("test0")};
  // Runs inside each device's capture (device name, the run's channels); the capture ends after.
  std::function<void(const std::string&, const Wiring&)> capture;
  // Replaces the live sniffer constructor (the default builds one over an IdleSource).
  std::function<sniffer::SnifferResult(const sniffer::Netdevice&, bool ipv6)> liveSniffer;
  // Fake loops by name: given the channels and the real body, the body to run.
  std::map<std::string, std::function<LoopBody(const Wiring&, LoopBody)>> loops;
  // The network watchdog (default: one that returns at once).
  std::function<void(const std::vector<std::string>&, const std::string&, bool, platform::chan::Signal,
                     sniffer::WatchdogHooks)>
      watchdog;
  // Runs on a task of its own from the start, to move the fake clock.
  std::function<void(FakeClock&)> clockDriver;
  std::string api;  // the service's base address; default a closed port
  int guardSeconds = 90;
  bool debug = false;  // log at DEBUG instead of INFO
};

// Process-wide in the child.
Journal* journal = nullptr;
FakeClock* fakeClock = nullptr;
std::atomic<const Wiring*> wiring{nullptr};
// For the tests' own hand-overs between the driver's tasks.
platform::chan::Signal gate;
std::atomic<bool> stuck{false};
std::atomic<bool> secondRun{false};
int reader = -1;  // the read end of a FIFO the test keeps open

void Say(const std::string& text) { journal->Note(text); }

// Whether a channel was closed (it must be empty).
template <class C>
std::string OpenOrClosed(const C& ch) {
  if (!ch) return "none";
  return ch->TryRecv().closed ? "closed" : "open";
}

// Polls cond (a file another process writes) until it holds; the child's guard ends a wait that
// never does.
void WaitUntil(const std::function<bool()>& cond) {
  while (!cond()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The events of that type the fake service received, decoded.
std::vector<nlohmann::json> Events(const FakeService& api, const std::string& type) {
  std::vector<nlohmann::json> out;
  for (const auto& r : api.Records()) {
    if (r.value("path", "") != "/v2/events") continue;
    auto j = nlohmann::json::parse(FakeService::Body(r), nullptr, false);
    if (!j.is_discarded() && j.value("type", "") == type) out.push_back(j);
  }
  return out;
}

// A live sniffer over an IdleSource.
sniffer::SnifferPtr IdleSniffer(const sniffer::Netdevice& d, std::function<void()> during) {
  auto sn = std::make_shared<sniffer::TcpConnectionSniffer>();
  sn->device = d.Name;
  sn->bindings = d.Binds;
  sn->handlerFactory = [] { return std::shared_ptr<sniffer::TcpConnectionHandler>(); };
  sn->handle = std::make_shared<IdleSource>(std::move(during));
  return sn;
}

// The body of a child: prepares the process-wide settings and runs the driver; never returns.
[[noreturn]] void RunChild(const RunSetup& s, const std::string& journalPath) {
  ::alarm(static_cast<unsigned>(s.guardSeconds));  // a run that hangs fails the test
  fakeClock = new FakeClock();
  journal = new Journal(journalPath, *fakeClock);
  log::OutputLogger().SetOutput(std::shared_ptr<log::Destination>(journal, [](log::Destination*) {}), 0);
  log::SetLevel(s.debug ? log::DEBUG : log::INFO);
  Cfg() = config::Template{"zr-pgsql-query", config::Version("1.8.429"), "", "", "ZR", "", ""};
  Options& o = Opts();
  const std::string dir = std::filesystem::path(journalPath).parent_path().string();
  o.lock_dir = dir + "/lock";
  o.run_dir = dir + "/run";
  o.fetch_config = false;
  o.aggr_uri = config::StringSlice{"127.0.0.1:1"};
  o.aggr_bin_proto = false;
  o.api_uri = s.api.empty() ? "http://127.0.0.1:1" : s.api;
  o.binding = RawBinding = "10.0.0.1:5432";
  if (s.options) s.options(o);
  dbagent::HostID = 42;
  dbagent::DryRun = s.dry;
  dbagent::EnableQueryTags = s.tags;
  (void)dbagent::SupportIPv6.Set(s.supportIPv6);
  CaptureIPv6 = s.ipv6;
  (void)wirenet::NetSetup("", false, false);
  api_client::SetAPIBaseURI(o.api_uri);
  ServiceClient = api_client::NewClient("tok");
  RobustOptions.RetryDelay = std::chrono::seconds(1);
  RobustOptions.Clock = fakeClock;
  RobustOptions.PrintStack = true;
  RobustOptions.Logger = [](const std::string& line) { log::Warn(line); };

  RunSeams seams;
  seams.clock = fakeClock;
  seams.loop = [&s](const std::string& name, const Wiring& w, LoopBody real) -> LoopBody {
    wiring = &w;
    Say("start " + name);
    if (auto f = s.loops.find(name); f != s.loops.end()) return f->second(w, std::move(real));
    return real;
  };
  seams.devices = [&s](const std::string&, const std::string&, bool ipv6) {
    Say(std::string("devices ipv6=") + (ipv6 ? "true" : "false"));
    return s.devices;
  };
  seams.liveSniffer = [&s](const sniffer::Netdevice& d, bool ipv6) -> sniffer::SnifferResult {
    if (s.liveSniffer) return s.liveSniffer(d, ipv6);
    return IdleSniffer(d, [&s, name = d.Name] {
      if (s.capture) s.capture(name, *wiring.load());
    });
  };
  seams.watchdog = [&s](const std::vector<std::string>& devices, const std::string& binding, bool ipv6,
                        platform::chan::Signal quit, sniffer::WatchdogHooks hooks) {
    std::string list;
    for (const auto& d : devices) list += "[" + d + "]";
    Say("watchdog devices=" + list + " binding=" + binding + " ipv6=" + (ipv6 ? "true" : "false"));
    if (s.watchdog) s.watchdog(devices, binding, ipv6, quit, std::move(hooks));
  };
  SetRunSeamsForTest(seams);
  if (s.clockDriver) platform::task::Go("clockDriver", [&s] { s.clockDriver(*fakeClock); }).Detach();
  platform::task::RunMain([&s] {
    auto runtime = std::make_shared<proto::pgsql::DecoderRuntime>();
    RunSnifferAgent(s.syn,
                    proto::pgsql::NewConnectionHandlerFactory(QueryEvents(), proto::pgsql::NewDecoder({}, runtime)),
                    runtime);
  });
}

class DriverRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (std::filesystem::temp_directory_path() / "zr-driver-run-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    dir_ = t;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs the driver in a child that must end with status; its journal lines.
  std::vector<std::string> RunDriver(const RunSetup& s, int status) {
    const std::string path = dir_ + "/journal." + std::to_string(runs_++);
    EXPECT_EXIT(RunChild(s, path), ::testing::ExitedWithCode(status), "");
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  // The journal's lines without their clock prefix.
  static std::vector<std::string> Texts(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.substr(l.find(' ') + 1));
    return out;
  }
  // The lines that begin with prefix, prefix removed.
  static std::vector<std::string> With(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& t : Texts(lines)) {
      if (t.rfind(prefix, 0) == 0) out.push_back(t.substr(prefix.size()));
    }
    return out;
  }
  static bool Has(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  static std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  // The fake clock's seconds at the first line holding text, or -1.
  static int SecondsAt(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return std::stoi(l.substr(1));
    }
    return -1;
  }

  std::string dir_;
  int runs_ = 0;
};

// The loops each configuration starts, in order; the dry-run gate is the driver's own (this client
// is not read-only, so a check-in or start-up event it let through would reach the service).
TEST_F(DriverRun, LoopsStartInOrderAndDryRunGatesThem) {
  struct Case {
    std::string name;
    RunSetup setup;
    std::vector<std::string> loops;
    bool serviceCalls;
  };
  const std::vector<std::string> common = {"FeatureSendLoop", "SampleMetrics", "TrackSamplesDigests", "SampleStats",
                                           "SampleSnifferEvents"};
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<Case> cases;
  cases.push_back({"default",
                   {},
                   join(join({"connectToMetrics", "SendLoop", "GetApiTraffic"}, common),
                        {"SampleLoginFailureEvents", "SendToAggregator", "SamplePacketStats-test0"}),
                   true});
  RunSetup dry;
  dry.dry = true;
  cases.push_back(
      {"dry-run", dry,
       join(join({"samplesDrain"}, common), {"SampleLoginFailureEvents", "statsDrain", "SamplePacketStats-test0"}),
       false});
  RunSetup dryNoSampling = dry;
  dryNoSampling.options = [](Options& o) { o.disable_sampling = true; };
  cases.push_back({"dry-run without sampling", dryNoSampling,
                   join(common, {"SampleLoginFailureEvents", "statsDrain", "SamplePacketStats-test0"}), false});
  RunSetup tags;
  tags.tags = true;
  tags.syn = true;
  cases.push_back({"tags and response timing",
                   tags,
                   {"connectToMetrics", "SendLoop", "GetApiTraffic", "FeatureSendLoop", "ProcessTags", "SampleMetrics",
                    "TrackSamplesDigests", "SampleStats", "SampleSnifferEvents", "SampleSynResponseEvents",
                    "SampleLoginFailureEvents", "SendToAggregator", "SamplePacketStats-test0"},
                   true});
  RunSetup queryLog;
  queryLog.options = [this](Options&) { dbagent::QueryLog = dir_ + "/queries.csv"; };
  cases.push_back({"query log", queryLog,
                   join(join({"CsvWriter", "connectToMetrics", "SendLoop", "GetApiTraffic"}, common),
                        {"SampleLoginFailureEvents", "SendToAggregator", "SamplePacketStats-test0"}),
                   true});
  RunSetup three;
  three.devices = {Device("d1"), Device("d2"), Device("d3")};
  cases.push_back({"three devices", three,
                   join(join({"connectToMetrics", "SendLoop", "GetApiTraffic"}, common),
                        {"SampleLoginFailureEvents", "SendToAggregator", "SamplePacketStats-d1", "SamplePacketStats-d2",
                         "SamplePacketStats-d3"}),
                   true});
  for (Case& c : cases) {
    FakeService api(false);
    c.setup.api = api.Base();
    if (c.name == "three devices") {
      // The extra devices' captures wait for the last one to start, so each device is set up first.
      c.setup.capture = [](const std::string& dev, const Wiring&) { Say("capture " + dev); };
    }
    const auto lines = RunDriver(c.setup, 0);
    EXPECT_THAT(With(lines, "start "), ElementsAreArray(c.loops)) << c.name << "\n" << Joined(lines);
    EXPECT_EQ(Has(lines, "[INFO] Query Tags enabled"), c.setup.tags) << c.name;
    EXPECT_TRUE(Has(lines, kExitingMain)) << c.name << "\n" << Joined(lines);
    std::vector<std::string> posts;
    for (const auto& r : api.Records()) {
      if (r.value("method", "") != "GET") posts.push_back(r.value("method", "") + " " + r.value("path", ""));
    }
    const std::vector<std::string> calls = {"POST /v2/hosts/42/agents/zr-pgsql-query/checkin", "POST /v2/events"};
    if (c.serviceCalls) {
      EXPECT_THAT(posts, ::testing::IsSupersetOf(calls)) << c.name;
    } else {
      EXPECT_THAT(posts, ::testing::IsEmpty()) << c.name;
    }
  }
}

// At each wait of the shutdown the loops behind it see what is closed already and what is not:
// the sampler's input closes first; droppedSamples and samples only after the sampler reported
// its end; the link's stop after them; LoginEvents after the link's end; the ticker stops after
// the login loop's end; stats closes once every ticker loop has gone.
TEST_F(DriverRun, ShutdownClosesInOrder) {
  RunSetup s;
  auto state = [](const Wiring& w) {
    auto login = queryagent::LoginEvents();
    return "droppedSamples=" + OpenOrClosed(w.droppedSamples) + " samples=" + OpenOrClosed(w.samples) +
           " linkStop=" + (w.linkStop.IsClosed() ? "closed" : "open") + " login=" + OpenOrClosed(login) +
           " ticker=" + (w.oneSec->Stopped() ? "stopped" : "running") +
           " finished=" + (w.oneSec->FinishCh().IsClosed() ? "yes" : "no") + " stats=" + OpenOrClosed(w.stats);
  };
  s.loops["SampleStats"] = [state](const Wiring& w, LoopBody) -> LoopBody {
    return [state, &w](const LoopFrame&) {
      while (w.fan[1]->Recv()) {
      }
      Say("sampler input closed: " + state(w));
    };
  };
  s.loops["connectToMetrics"] = [state](const Wiring& w, LoopBody) -> LoopBody {
    return [state, &w](const LoopFrame&) {
      w.linkStop.Wait();
      Say("link stopped: " + state(w));
      w.quitSendSamples->Send(1);
    };
  };
  s.loops["SampleLoginFailureEvents"] = [state](const Wiring& w, LoopBody) -> LoopBody {
    return [state, &w](const LoopFrame&) {
      auto login = queryagent::LoginEvents();
      while (login->Recv()) {
      }
      Say("login closed: " + state(w));
      platform::chan::Signal done = w.loginEventsDone;
      done.Close();
    };
  };
  s.loops["SendToAggregator"] = [state](const Wiring& w, LoopBody) -> LoopBody {
    return [state, &w](const LoopFrame&) {
      while (w.stats->Recv()) {
      }
      Say("stats closed: " + state(w));
      w.quitSendAgg->Send(1);
    };
  };
  const auto lines = RunDriver(s, 0);
  const std::vector<std::string> want = {
      "sampler input closed: droppedSamples=open samples=open linkStop=open login=open ticker=running finished=no "
      "stats=open",
      "link stopped: droppedSamples=closed samples=closed linkStop=closed login=open ticker=running finished=no "
      "stats=open",
      "login closed: droppedSamples=closed samples=closed linkStop=closed login=closed ticker=running finished=no "
      "stats=open",
      "stats closed: droppedSamples=closed samples=closed linkStop=closed login=closed ticker=stopped finished=yes "
      "stats=closed",
      kExitingMain,
  };
  std::vector<std::string> got;
  for (const auto& t : Texts(lines)) {
    if (t == kExitingMain || t.find(": droppedSamples=") != std::string::npos) got.push_back(t);
  }
  EXPECT_THAT(got, ElementsAreArray(want)) << Joined(lines);
}

// The shutdown runs the stages' stops in reverse of the table, each once and logged at debug; a
// stage whose start had nothing to stop logs nothing. The exit line is a stop of its own, so it
// comes right before its debug line.
TEST_F(DriverRun, StopsRunInReverseOfTheTable) {
  struct Case {
    std::string name;
    RunSetup setup;
    std::vector<std::string> stops;
  };
  const std::vector<std::string> common = {"capture", "sampler"};
  const std::vector<std::string> end = {"login events", "ticker", "stats", "exit line"};
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<Case> cases;
  cases.push_back({"default", {}, join(join(common, {"metrics-agent link"}), end)});
  RunSetup dryNoSampling;
  dryNoSampling.dry = true;
  dryNoSampling.options = [](Options& o) { o.disable_sampling = true; };
  cases.push_back({"dry-run without sampling", dryNoSampling, join(common, end)});
  RunSetup all;
  all.syn = true;
  all.tags = true;
  all.options = [this](Options&) { dbagent::QueryLog = dir_ + "/queries.csv"; };
  cases.push_back({"query log and response timing", all,
                   join(join(join(common, {"metrics-agent link"}), end), {"response-timing channel", "query log"})});
  const std::vector<std::string> table = RunStageNames();
  for (Case& c : cases) {
    c.setup.debug = true;
    const auto lines = RunDriver(c.setup, 0);
    std::vector<std::string> stops;
    for (const auto& t : With(lines, "[DEBUG] stopped ")) stops.push_back(t.substr(0, t.rfind(" in ")));
    EXPECT_THAT(stops, ElementsAreArray(c.stops)) << c.name << "\n" << Joined(lines);
    // In the table's order, read backwards.
    auto at = table.rbegin();
    for (const auto& stop : stops) {
      at = std::find(at, table.rend(), stop);
      ASSERT_NE(at, table.rend()) << c.name << ": " << stop << " out of the table's order";
      ++at;
    }
    // The exit line is logged between the stops of stats and of the exit line.
    std::vector<std::string> around;
    for (const auto& t : Texts(lines)) {
      if (t == kExitingMain || t.rfind("[DEBUG] stopped stats in ", 0) == 0 ||
          t.rfind("[DEBUG] stopped exit line in ", 0) == 0) {
        around.push_back(t.substr(0, t.rfind(" in ")));
      }
    }
    EXPECT_THAT(around, ElementsAreArray({"[DEBUG] stopped stats", kExitingMain, "[DEBUG] stopped exit line"}))
        << c.name;
  }
}

// The banner in its variants: the IPv6 text, subsampling, the aggregator list and an API address
// without its credentials.
TEST_F(DriverRun, BannerVariants) {
  struct Case {
    std::string supportIPv6;
    bool ipv6;
    std::function<void(Options&)> options;
    std::string want;
  };
  const Case cases[] = {
      {"auto", false, nullptr,
       "10.0.0.1:5432 (IPv6 auto->disabled) maxConn=8000 maxDigestSlots=20000, sending to [127.0.0.1:1] and "
       "http://127.0.0.1:1"},
      {"true", true,
       [](Options& o) {
         o.capture_subsampling = 3;
         o.max_conn = 77;
         o.aggr_uri = config::StringSlice{"/run/a.gob", "127.0.0.1:8034"};
       },
       "10.0.0.1:5432 (IPv6 enabled) maxConn=77 maxDigestSlots=20000, subsampling 2**3, sending to [/run/a.gob "
       "127.0.0.1:8034] and http://127.0.0.1:1"},
      {"false", false, [](Options& o) { o.api_uri = "https://user:pw@127.0.0.1:1/x"; },
       "10.0.0.1:5432 (IPv6 disabled) maxConn=8000 maxDigestSlots=20000, sending to [127.0.0.1:1] and "
       "https://127.0.0.1:1/x"},
  };
  for (const Case& c : cases) {
    RunSetup s;
    s.supportIPv6 = c.supportIPv6;
    s.ipv6 = c.ipv6;
    s.options = c.options;
    const auto banners = With(RunDriver(s, 0), std::string("[INFO] ") + kBanner);
    EXPECT_THAT(banners, ElementsAreArray({c.want})) << c.supportIPv6;
  }
}

// A first device that cannot capture IPv6: one WARN line, discovery again with IPv6 off, the
// watchdog told so, and one "IPv6 capture failed" event once the device has been created; the
// banner, printed before, still says "enabled".
TEST_F(DriverRun, IPv6RetryAndItsEvent) {
  FakeService api(false);
  RunSetup s;
  s.api = api.Base();
  s.supportIPv6 = "true";
  s.ipv6 = true;
  s.liveSniffer = [&api](const sniffer::Netdevice& d, bool ipv6) -> sniffer::SnifferResult {
    if (ipv6)
      return std::unexpected(sniffer::SetupError(sniffer::ErrorIPv6issue{Error("pcap_setfilter: ip6 not supported")}));
    // The event is posted without waiting for it: the capture lasts until it has arrived.
    return IdleSniffer(d, [&api] { WaitUntil([&] { return !Events(api, "IPv6 capture failed").empty(); }); });
  };
  const auto lines = RunDriver(s, 0);
  EXPECT_THAT(With(lines, "[WARN] "),
              ElementsAreArray({"NewTcpConnectionSniffer failed, will retry with IPv6 disabled.  Error: "
                                "pcap_setfilter: ip6 not supported"}));
  EXPECT_THAT(With(lines, "devices "), ElementsAreArray({"ipv6=true", "ipv6=false"}));
  EXPECT_THAT(With(lines, "watchdog "), ElementsAreArray({"devices= binding=10.0.0.1:5432 ipv6=false"}));
  EXPECT_TRUE(Has(lines, "(IPv6 enabled)")) << Joined(lines);
  const auto events = Events(api, "IPv6 capture failed");
  ASSERT_EQ(events.size(), 1u) << Joined(lines);
  EXPECT_EQ(events[0]["level"], "warn");
  EXPECT_EQ(events[0]["host"], 42);
  EXPECT_EQ(events[0]["message"], "could not sniff IPv6 traffic on zr-pgsql-query: pcap_setfilter: ip6 not supported");
  EXPECT_THAT(events[0]["uuid"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{32}"));
}

// Moves the fake clock a second at a time whenever something waits on it.
void AdvanceWhileWaited(FakeClock& c) {
  for (;;) {
    c.BlockUntilWaiters(1);
    c.Advance(std::chrono::seconds(1));
  }
}

// The same until the shutdown stops the ticker, so the exit watchdog's 4 s stay ahead (at most
// one more second passes).
void AdvanceUntilTheShutdown(FakeClock& c) {
  for (;;) {
    const Wiring* w = wiring.load();
    if (w && w->oneSec->Stopped()) return;
    c.BlockUntilWaiters(1);
    c.Advance(std::chrono::seconds(1));
  }
}

// Once the ticker was stopped and only these subscriptions are left, moves the clock for the exit
// watchdog.
std::function<void(FakeClock&)> AdvanceOnceOnlyLeft(std::vector<std::string> names) {
  names.push_back("ticker");
  std::sort(names.begin(), names.end());
  return [names](FakeClock& clock) {
    WaitUntil([&] {
      const Wiring* w = wiring.load();
      if (!w || !w->oneSec->Stopped()) return false;
      std::vector<std::string> left;
      for (const auto& [n, d] : w->oneSec->DroppedDetails()) left.push_back(n);
      return left == names;
    });
    AdvanceWhileWaited(clock);
  };
}

// Blocks the calling task for the rest of the process.
[[noreturn]] void Forever() {
  for (;;) ::pause();
}

// When loops remain 4 s after the ticker was stopped, the exit watchdog names what is left and
// ends the process with status 0.
TEST_F(DriverRun, ExitWatchdogTexts) {
  struct Case {
    std::string loop;
    std::string want;
  };
  const Case cases[] = {
      {"SampleSnifferEvents",
       "zr-pgsql-query version 1.8.429 exiting main. Some tickers didn't exit: "
       "[SampleSnifferEvents]"},
      {"SendToAggregator", "zr-pgsql-query version 1.8.429 exiting main. SendToAggregator didn't exit."},
  };
  for (const Case& c : cases) {
    RunSetup s;
    // Stuck once its input has closed: it never returns.
    s.loops[c.loop] = [](const Wiring& w, LoopBody) -> LoopBody {
      return [&w](const LoopFrame& f) {
        if (f.sub) {
          while (f.sub->C()->Recv()) {
          }
        } else {
          while (w.stats->Recv()) {
          }
        }
        Say("stuck");
        stuck = true;
        Forever();
      };
    };
    s.clockDriver = [&c](FakeClock& clock) {
      WaitUntil([] { return stuck.load(); });
      AdvanceOnceOnlyLeft(c.loop == "SendToAggregator" ? std::vector<std::string>{} : std::vector{c.loop})(clock);
    };
    s.capture = [](const std::string&, const Wiring&) {};
    const auto lines = RunDriver(s, 0);
    EXPECT_THAT(With(lines, "[INFO] zr-pgsql-query version 1.8.429 exiting main"),
                ElementsAreArray({c.want.substr(std::string("zr-pgsql-query version 1.8.429 exiting main").size())}))
        << Joined(lines);
    EXPECT_GE(SecondsAt(lines, "exiting main."), 4) << Joined(lines);
  }
}

// The network watchdog's no-traffic function: an "No TCP Captured" event, the "Pcap" state's
// error with the event's uuid, then a check-in at once; nothing under dry-run.
TEST_F(DriverRun, NoTrafficEvent) {
  for (const bool dry : {false, true}) {
    FakeService api(false);
    RunSetup s;
    s.api = api.Base();
    s.dry = dry;
    s.options = [](Options& o) { o.capture_device = "eth9"; };
    s.watchdog = [](const std::vector<std::string>&, const std::string&, bool, platform::chan::Signal,
                    sniffer::WatchdogHooks hooks) {
      hooks.exitFn();
      Say("Pcap " + checkin::StatusForTest("Pcap"));
      gate.Close();
    };
    s.capture = [](const std::string&, const Wiring&) { gate.Wait(); };
    const auto lines = RunDriver(s, 0);
    EXPECT_THAT(With(lines, "watchdog "), ElementsAreArray({"devices=[eth9] binding=10.0.0.1:5432 ipv6=false"}));
    const auto events = Events(api, "No TCP Captured");
    if (dry) {
      EXPECT_THAT(events, ::testing::IsEmpty());
      EXPECT_THAT(With(lines, "Pcap "), ElementsAreArray({"Started"}));
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << Joined(lines);
    EXPECT_EQ(events[0]["level"], "info");
    EXPECT_EQ(events[0]["message"], "zr-pgsql-query has not sniffed traffic for the past 61 minutes; restarting");
    EXPECT_THAT(With(lines, "Pcap "), ElementsAreArray({"Error"}));
    // The check-in right after the event carries the state with the event's uuid.
    const auto records = api.Records();
    const std::string uuid = events[0]["uuid"];
    bool after = false, sent = false;
    for (const auto& r : records) {
      const std::string path = r.value("path", "");
      if (path == "/v2/events" && FakeService::Body(r).find(uuid) != std::string::npos) after = true;
      if (after && path == "/v2/hosts/42/agents/zr-pgsql-query/checkin" &&
          FakeService::Body(r).find(uuid) != std::string::npos) {
        sent = true;
      }
    }
    EXPECT_TRUE(sent) << Joined(lines);
  }
}

// A loop that panics is started again in its frame: its check-in records "Exited" on the way out
// and "Started" again, and its subscription keeps the ticks it dropped before.
TEST_F(DriverRun, FramesOnAPanicKeepTheirDroppedTicks) {
  for (const std::string name : {"SampleSnifferEvents", "GetApiTraffic"}) {
    RunSetup s;
    s.loops[name] = [name](const Wiring& w, LoopBody real) -> LoopBody {
      return [&w, real, name](const LoopFrame& f) {
        static std::atomic<int> runs{0};
        if (runs++ == 0) {
          Say("run 1: " + checkin::StatusForTest(name));
          (void)f.sub->C();  // deliveries start
          stuck = true;      // three ticks come while this run takes none
          gate.Wait();
          Say("dropped before the panic: " + std::to_string(w.oneSec->DroppedDetails()[name]));
          throw Panic("boom");
        }
        Say("run 2: " + checkin::StatusForTest(name));
        secondRun = true;
        real(f);
      };
    };
    s.clockDriver = [name](FakeClock& clock) {
      WaitUntil([] { return stuck.load(); });
      for (int i = 0; i < 3; i++) {
        clock.BlockUntilWaiters(1);
        clock.Advance(std::chrono::seconds(1));
      }
      clock.BlockUntilWaiters(1);
      gate.Close();
      // The runner waits its retry delay on this clock: the frame's way out is seen meanwhile.
      WaitUntil([&] { return checkin::StatusForTest(name).rfind("Exited", 0) == 0; });
      Say("between runs: " + checkin::StatusForTest(name));
      AdvanceUntilTheShutdown(clock);
    };
    s.capture = [name](const std::string&, const Wiring& w) {
      WaitUntil([] { return secondRun.load(); });
      Say("dropped after the restart: " + std::to_string(w.oneSec->DroppedDetails()[name]));
    };
    const auto lines = RunDriver(s, 0);
    const auto texts = Texts(lines);
    auto at = [&](const std::string& prefix) {
      return std::find_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(prefix, 0) == 0; });
    };
    EXPECT_THAT(With(lines, "run 1: "), ElementsAreArray({"Started"})) << name;
    EXPECT_THAT(With(lines, "between runs: ").at(0), ::testing::StartsWith("Exited")) << name << Joined(lines);
    EXPECT_THAT(With(lines, "run 2: "), ElementsAreArray({"Started"})) << name;
    ASSERT_NE(at("[WARN] "), texts.end()) << Joined(lines);
    EXPECT_TRUE(Has(With(lines, "[WARN] "), "boom")) << Joined(lines);
    const int before = std::stoi(With(lines, "dropped before the panic: ").at(0));
    const int after = std::stoi(With(lines, "dropped after the restart: ").at(0));
    EXPECT_GE(before, 2) << Joined(lines);
    EXPECT_GE(after, before) << Joined(lines);
  }
}

// A capture that ends by an error is never an orderly end: a FATAL line and status 1.
TEST_F(DriverRun, CaptureEndingByAnErrorIsFatal) {
  struct Case {
    std::string name;
    RunSetup setup;
    std::string fatal;
  };
  std::vector<Case> cases;
  RunSetup last;
  last.capture = [](const std::string&, const Wiring&) { throw std::bad_alloc(); };
  cases.push_back({"last device", last, "error running sniffer: TCP sniffer exiting with panic: std::bad_alloc"});
  RunSetup extra;
  extra.devices = {Device("d1"), Device("d2")};
  extra.capture = [](const std::string& dev, const Wiring&) {
    if (dev == "d1") throw std::bad_alloc();
    Forever();
  };
  cases.push_back({"extra device", extra, "error running sniffer: TCP sniffer exiting with panic: std::bad_alloc"});
  RunSetup file;
  file.options = [](Options& o) {
    o.dump_file = std::string(ZR_SOURCE_DIR) + "/testdata/captures/demo.pcap";
    o.binding = "127.0.0.1:5432";
    o.max_conn = 0;
  };
  cases.push_back({"file", file, "error running sniffer: invalid connection limit 0"});
  for (const Case& c : cases) {
    const auto lines = RunDriver(c.setup, 1);
    EXPECT_THAT(With(lines, "[FATAL] "), ElementsAreArray({c.fatal})) << c.name << "\n" << Joined(lines);
    EXPECT_FALSE(Has(lines, "exiting main")) << c.name;
  }
}

// The configuration report, the first check-in and the start-up event decide nothing about the
// capture: a service that never answers does not keep it closed.
TEST_F(DriverRun, StalledServiceLeavesTheCaptureOpen) {
  FakeService api(false);
  api.Answer({{"stall", "headers"}});
  RunSetup s;
  s.api = api.Base();
  s.guardSeconds = 45;  // each stalled call would hold the start for up to a minute
  s.options = [](Options& o) { o.fetch_config = true; };
  s.capture = [&api](const std::string&, const Wiring&) {
    Say("capture started");
    WaitUntil([&] {
      for (const auto& r : api.Records()) {
        if (r.value("method", "") == "PUT") return true;
      }
      return false;
    });
    Say("config report in flight");
    platform::task::Exit(0);
  };
  const auto lines = RunDriver(s, 0);
  EXPECT_TRUE(Has(lines, "capture started")) << Joined(lines);
  EXPECT_TRUE(Has(lines, "config report in flight")) << Joined(lines);
}

// No exit waits on a query-log write that blocks: a FIFO whose reader stopped is full and a row
// is being written into it (the log's lock held) when the process is asked to end.
TEST_F(DriverRun, ExitsDoNotWaitOnAStalledQueryLog) {
  const std::string fifo = dir_ + "/queries.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::function<void(RunSetup&)> set;
    std::string last;
  };
  // Fills the FIFO from a task of its own and returns once that task is blocked in its write (or
  // on the log's lock, held by a flush blocked in its own). How full the FIFO is says nothing:
  // flushes of a row or two leave its pages partly filled.
  static std::atomic<pid_t> rowsTid{0};
  static auto fill = [] {
    platform::task::Go("rows", [] {
      rowsTid = ::gettid();
      const std::string text(1000, 'x');
      const std::string_view fields[] = {"t", "1", text, text};
      for (;;) (void)queryagent::QueryLogWriter->WriteRow(fields);
    }).Detach();
    // The task's state, from /proc: 'S' while it sleeps in the kernel; it only writes and locks.
    auto sleeping = [] {
      const pid_t tid = rowsTid.load();
      if (tid == 0) return false;
      std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const size_t close = stat.rfind(')');
      return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
    };
    int asleep = 0;  // consecutive polls that found it asleep
    WaitUntil([&] {
      int queued = 0;
      asleep = sleeping() ? asleep + 1 : 0;
      return asleep >= 5 && ::ioctl(reader, FIONREAD, &queued) == 0 && queued > 0;
    });
    Say("query log stalled");
  };
  const std::vector<Case> cases = {
      {"signal",
       [](RunSetup& s) {
         s.capture = [](const std::string&, const Wiring&) {
           fill();
           ::raise(SIGTERM);
           Forever();
         };
       },
       "zr-pgsql-query version 1.8.429 exiting on terminated [event:sent]"},
      {"extra device",
       [](RunSetup& s) {
         s.devices = {Device("d1"), Device("d2")};
         s.capture = [](const std::string& dev, const Wiring&) {
           if (dev == "d2") Forever();
           fill();
         };
         s.clockDriver = AdvanceUntilTheShutdown;
       },
       "Forcing exit from d1 sniffer"},
      {"exit watchdog",
       [](RunSetup& s) {
         s.capture = [](const std::string&, const Wiring&) { fill(); };
         s.clockDriver = AdvanceOnceOnlyLeft({"CsvWriter"});
       },
       "zr-pgsql-query version 1.8.429 exiting main. Some tickers didn't exit: [CsvWriter]"},
      {"network watchdog",
       [](RunSetup& s) {
         s.watchdog = [](const std::vector<std::string>&, const std::string&, bool, platform::chan::Signal,
                         sniffer::WatchdogHooks hooks) {
           gate.Wait();
           Say("watchdog ends the process");
           hooks.exitProcess(0);
         };
         s.capture = [](const std::string&, const Wiring&) {
           fill();
           gate.Close();
           Forever();
         };
       },
       "watchdog ends the process"},
  };
  for (const Case& c : cases) {
    RunSetup s;
    s.guardSeconds = 40;
    s.options = [fifo](Options&) {
      reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // and never read
      dbagent::QueryLog = fifo;
    };
    c.set(s);
    const auto lines = RunDriver(s, 0);
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_TRUE(Has(lines, "query log stalled")) << c.name << "\n" << Joined(lines);
    EXPECT_TRUE(Has(lines, c.last)) << c.name << "\n" << Joined(lines);
  }
}

// With its switch on, the response-timing loop takes what the sniffers send: more than the
// channel holds goes through.
TEST_F(DriverRun, ResponseTimingLoopRunsWithItsSwitch) {
  RunSetup s;
  s.syn = true;
  s.capture = [](const std::string&, const Wiring& w) {
    for (int i = 0; i < 200; i++) w.synResponses->Send(std::chrono::milliseconds(1));
    Say("sent 200, loop " + checkin::StatusForTest("SampleSynResponseEvents"));
  };
  const auto lines = RunDriver(s, 0);
  EXPECT_THAT(With(lines, "sent 200, loop "), ElementsAreArray({"Started"})) << Joined(lines);
  EXPECT_TRUE(Has(lines, kExitingMain)) << Joined(lines);
}

// Devices that all carry an error: the lists, "No capture device matched", the 60 s pause (none
// under dry-run), the ordered end; no device at all: no pause. No capture runs, no watchdog starts.
TEST_F(DriverRun, NoMatchingDevice) {
  sniffer::Netdevice broken;
  broken.Name = "zrnosuch0";
  broken.Err = Error("no iface matches zrnosuch0");
  struct Case {
    std::vector<sniffer::Netdevice> devices;
    bool dry;
    std::vector<std::string> info;
    int pause;
  };
  const std::string none = "No capture device matched binding=10.0.0.1:5432";
  const Case cases[] = {
      {{broken}, false, {"Capture devices (1) can be: [zrnosuch0(Error )]", none}, 60},
      {{broken}, true, {"Capture devices (1) can be: [zrnosuch0(Error )]", none}, 0},
      {{}, false, {"Capture devices (0) can be: []"}, 0},
  };
  for (const Case& c : cases) {
    RunSetup s;
    s.devices = c.devices;
    s.dry = c.dry;
    // Only a run that pauses moves the clock; one that should not would wait for ever.
    if (c.pause) s.clockDriver = AdvanceUntilTheShutdown;
    const auto lines = RunDriver(s, 0);
    std::vector<std::string> info;
    for (const auto& t : With(lines, "[INFO] ")) {
      if (t.rfind("Capture devices", 0) == 0 || t.rfind("No capture device", 0) == 0) info.push_back(t);
    }
    EXPECT_THAT(info, ElementsAreArray(c.info)) << Joined(lines);
    EXPECT_GE(SecondsAt(lines, "exiting main"), c.pause) << Joined(lines);
    if (!c.pause) {
      EXPECT_EQ(SecondsAt(lines, "exiting main"), 0) << Joined(lines);
    }
    EXPECT_FALSE(Has(lines, "watchdog ")) << Joined(lines);
    EXPECT_FALSE(Has(lines, "creating zr-pgsql-query sniffer agent")) << Joined(lines);
  }
}

// A signal that comes right after the handler was started, while start-up goes on, gets the
// orderly exit.
TEST_F(DriverRun, SignalDuringStartUpEndsInOrder) {
  RunSetup s;
  s.loops["connectToMetrics"] = [](const Wiring&, LoopBody real) -> LoopBody {
    ::raise(SIGTERM);
    return real;
  };
  s.capture = [](const std::string&, const Wiring&) { Forever(); };
  const auto lines = RunDriver(s, 0);
  EXPECT_TRUE(Has(lines, "zr-pgsql-query version 1.8.429 exiting on terminated")) << Joined(lines);
}

}  // namespace
}  // namespace zr::agents::snifferagent
