#include "agents/queryagent/samples.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "agents/checkin/checkin.h"
#include "agents/proto/pgsql/servervars.h"
#include "agents/proto/pgsql/settings.h"
#include "testing/child.h"
#include "testing/log_lines.h"
#include "testing/metrics_peer.h"

namespace zr::agents::queryagent {
namespace {

using namespace std::chrono_literals;
using api_client::QuerySample;
using common::MetricAgentData;
namespace chan = platform::chan;

constexpr auto kGuard = std::chrono::seconds(60);  // a failure guard only

TEST(MetricsSocketPathTest, JoinsAndCleans) {
  EXPECT_EQ(MetricsSocketPath("/var/run/zorvane", "zr-pgsql-metrics", 42), "/var/run/zorvane/zr-pgsql-metrics_42/ipc");
  EXPECT_EQ(MetricsSocketPath("/tmp//run/./x/../", "m", 7), "/tmp/run/m_7/ipc");
  EXPECT_EQ(MetricsSocketPath("rel", "m", 18446744073709551615ULL), "rel/m_18446744073709551615/ipc");
}

std::string Unbase64(const std::string& in) {
  std::string out(in.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  EXPECT_GE(n, 0) << in;
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') pad++;
  if (in.size() > 1 && in[in.size() - 2] == '=') pad++;
  out.resize(static_cast<size_t>(std::max(n, 0)) - pad);
  return out;
}

// The sample as the Go peer decoded and printed it (encoding/json of its QuerySample).
QuerySample FromPeer(const std::string& line) {
  nlohmann::json j = nlohmann::json::parse(line);
  QuerySample s;
  s.Query = j["Query"].get<uint64_t>();
  s.Database = j["Database"];
  s.User = j["User"];
  s.Origin = j["Origin"];
  s.ApplicationName = j["ApplicationName"];
  s.Host = j["Host"].get<uint64_t>();
  s.Ts = j["Ts"].get<uint32_t>();
  s.Latency = j["Latency"].get<double>();
  if (!j["Text"].is_null()) s.Text = Unbase64(j["Text"]);
  s.Truncated = j["Truncated"];
  s.SampleError = j["SampleError"];
  s.SampleWarnings = j["SampleWarnings"].get<uint32_t>();
  EXPECT_TRUE(j["Plan"].is_null());
  EXPECT_TRUE(j["FailedRules"].is_null());
  EXPECT_TRUE(j["ExplainError"].is_null());
  s.ConnectionId = j["ConnectionId"];
  if (j["Internal"].is_object())
    for (auto it = j["Internal"].begin(); it != j["Internal"].end(); ++it) s.Internal[it.key()] = Unbase64(it.value());
  s.TextEmptyReason = j["TextEmptyReason"];
  return s;
}

SamplePtr MakeSample(uint64_t i, size_t textLen) {
  auto s = std::make_shared<QuerySample>();
  s->Query = 0xfedcba9876543210ULL + i;
  s->Database = "db" + std::to_string(i);
  s->User = "u\xc3\xa9";
  s->Origin = "10.0.0.1:5000";
  s->ApplicationName = "psql";
  s->Host = 42;
  s->Ts = 1700000000 + static_cast<uint32_t>(i);
  s->Latency = 0.0125 * static_cast<double>(i + 1);
  s->Text = "SELECT ";
  while (s->Text.size() < textLen) s->Text += static_cast<char>('a' + s->Text.size() % 26);
  s->Text.resize(textLen);
  s->Truncated = i % 2 == 1;
  s->SampleError = i % 2 ? "42P01" : "";
  s->SampleWarnings = static_cast<uint32_t>(i);
  s->ConnectionId = "c" + std::to_string(i);
  if (i % 2) s->Internal["pid"] = std::string("\x00\x01", 2);
  s->TextEmptyReason = i == 3 ? "sensitive-data" : "";
  return s;
}

// The Go peer of the metrics agent, built once for the suite; its socket under a run directory.
class MetricsLinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::filesystem::exists("/usr/bin/go")) return;
    char dir[] = "/tmp/zr-metrics-peer-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    buildDir_ = new std::string(dir);
    ASSERT_EQ(testing::BuildMetricsPeer(ZR_SOURCE_DIR, *buildDir_), "");
  }
  static void TearDownTestSuite() {
    if (buildDir_) std::filesystem::remove_all(*buildDir_);
    delete buildDir_;
    buildDir_ = nullptr;
  }
  void SetUp() override {
    if (!buildDir_) GTEST_SKIP() << "go is not installed";
    char dir[] = "/tmp/zr-run-dir-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    runDir_ = dir;
    std::filesystem::create_directories(runDir_ + "/zr-pgsql-metrics_42");
    socket_ = MetricsSocketPath(runDir_, "zr-pgsql-metrics", 42);
  }
  void TearDown() override {
    peer_.reset();
    if (!runDir_.empty()) std::filesystem::remove_all(runDir_);
  }

  void StartPeer(std::vector<std::string> args) {
    args.insert(args.begin(), {*buildDir_ + "/metrics-peer", "--socket=" + socket_});
    peer_ = std::make_unique<testing::Child>(args, testing::EnvWith({}));
    Expect("listening");
  }
  // Reads peer lines up to the first that starts with prefix; returns it.
  std::string Expect(const std::string& prefix) {
    for (;;) {
      auto l = peer_->ReadLine(kGuard);
      if (!l) {
        ADD_FAILURE() << "no peer line starting with " << prefix;
        return "";
      }
      if (l->rfind(prefix, 0) == 0) return *l;
      EXPECT_EQ(l->rfind("error", 0), std::string::npos) << *l;
    }
  }
  QuerySample NextSample() { return FromPeer(Expect("sample ").substr(7)); }

  // ConnectToMetrics on a task of its own.
  struct Running {
    SampleChan samples;
    QuitChan quit = chan::Make<int>(0);
    ServerVarChan vars;
    chan::Signal stop;
    std::thread task;
  };
  std::unique_ptr<Running> Start(SampleChan samples, ServerVarChan vars) {
    auto r = std::make_unique<Running>();
    r->samples = std::move(samples);
    r->vars = std::move(vars);
    r->task = std::thread([this, r = r.get()] {
      ConnectToMetrics(r->samples, r->quit, runDir_, 42, r->vars, r->stop, "zr-pgsql-metrics");
    });
    return r;
  }
  // The peer with these records, then the link with a samples and a server-variable channel.
  std::unique_ptr<Running> StartBoth(const std::string& vars) {
    StartPeer({"--vars=" + vars});
    return Start(chan::Make<SamplePtr>(102), chan::Make<MetricAgentData>(512));
  }
  // The link's one quit value; nothing is left to receive after the task has returned.
  static void ExpectOneQuit(Running& r) {
    EXPECT_EQ(r.quit->Recv(), std::optional<int>(1));
    r.task.join();
    EXPECT_TRUE(r.quit->TryRecv().empty);
  }

  static std::string* buildDir_;
  std::string runDir_, socket_;
  std::unique_ptr<testing::Child> peer_;
};
std::string* MetricsLinkTest::buildDir_ = nullptr;

TEST_F(MetricsLinkTest, ServerVarsOfTypeOneAndTwoInOrderAndSamplesArriveEqual) {
  testing::LogLines log(log::WARN);
  auto r = StartBoth("0:skipped:x,1:log_min_duration_statement:250,2:other:y,0:skipped:z,1:work_mem:4MB");
  auto samples = r->samples;
  auto vars = r->vars;
  const std::vector<MetricAgentData> want = {
      {1, "log_min_duration_statement", "250"}, {2, "other", "y"}, {1, "work_mem", "4MB"}};
  for (const auto& w : want) EXPECT_EQ(vars->Recv(), std::optional<MetricAgentData>(w));
  // A 16 KB text, a short one, empty strings and maps, the largest id.
  std::vector<SamplePtr> sent = {MakeSample(0, 16384), MakeSample(1, 10), MakeSample(2, 0), MakeSample(3, 200)};
  sent[2]->Query = 18446744073709551615ULL;
  for (const auto& s : sent) {
    ASSERT_TRUE(samples->Send(s));
    EXPECT_EQ(NextSample(), *s);
  }
  samples->Close();
  ExpectOneQuit(*r);
  EXPECT_TRUE(vars->TryRecv().empty);
  // The link ends by closing the connection under collectServerVars: one warning for that, none
  // about samples.
  for (const auto& l : log.Texts("WARN")) EXPECT_EQ(l.find("error encoding sample:"), std::string::npos) << l;
}

TEST_F(MetricsLinkTest, SlowQueryThresholdFollowsThePeerWithoutSamples) {
  StartPeer({"--vars=1:log_min_duration_statement:250"});
  testing::LogLines log(log::INFO);
  auto runtime = std::make_shared<proto::pgsql::DecoderRuntime>();
  auto vars = proto::pgsql::NewMetricAgentDataChan(runtime);
  auto r = Start(nullptr, vars);
  const std::string want = "SlowQueryDuration changed from 1s to 250ms";
  // The decoder's reader applies it on a task of its own: wait for its line (the guard bounds it).
  const auto until = std::chrono::steady_clock::now() + kGuard;
  while (!log.Has(want) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(log.Has(want));
  EXPECT_EQ(runtime->SlowQueryDuration(), 250ms);
  r->stop.Close();
  ExpectOneQuit(*r);
  vars->Close();
}

TEST_F(MetricsLinkTest, DropGivesOneWarningAndTheNextSampleDecodesOnAFreshConnection) {
  testing::LogLines log(log::WARN);
  auto r = StartBoth("1:a:1");
  auto samples = r->samples;
  Expect("accepted 1");
  ASSERT_TRUE(samples->Send(MakeSample(1, 50)));
  EXPECT_EQ(NextSample(), *MakeSample(1, 50));
  ASSERT_EQ(::kill(peer_->pid(), SIGUSR1), 0);
  Expect("dropped 1");
  Expect("accepted 2");
  // The worker that saw the drop has returned before the link dialled again.
  auto warns = [&] {
    int n = 0;
    for (const auto& l : log.Texts("WARN")) n += l.rfind("error reading server vars: ", 0) == 0;
    return n;
  };
  EXPECT_EQ(warns(), 1);
  // The new connection's decoder needs the type definitions again.
  ASSERT_TRUE(samples->Send(MakeSample(2, 16384)));
  EXPECT_EQ(NextSample(), *MakeSample(2, 16384));
  EXPECT_EQ(warns(), 1);
  samples->Close();
  ExpectOneQuit(*r);
}

TEST_F(MetricsLinkTest, GarbageGivesAWarningAndAReconnect) {
  testing::LogLines log(log::WARN);
  auto r = StartBoth("1:a:1");
  auto samples = r->samples;
  auto vars = r->vars;
  Expect("accepted 1");
  EXPECT_EQ(vars->Recv(), std::optional<MetricAgentData>({1, "a", "1"}));
  ASSERT_EQ(::kill(peer_->pid(), SIGUSR2), 0);
  Expect("garbage 1");
  Expect("accepted 2");
  EXPECT_EQ(vars->Recv(), std::optional<MetricAgentData>({1, "a", "1"}));
  bool warned = false;
  for (const auto& l : log.Texts("WARN")) warned |= l.rfind("error reading server vars: ", 0) == 0;
  EXPECT_TRUE(warned);
  ASSERT_TRUE(samples->Send(MakeSample(4, 30)));
  EXPECT_EQ(NextSample(), *MakeSample(4, 30));
  r->stop.Close();
  ExpectOneQuit(*r);
}

// The driver's shutdown closes samples and asks the link to stop right after: whatever was queued
// while the link was connected still reaches the peer before the link ends.
TEST_F(MetricsLinkTest, SamplesQueuedBeforeTheStopAreDelivered) {
  auto r = StartBoth("1:a:1");
  auto samples = r->samples;
  Expect("accepted 1");
  // The writer runs once its first sample has arrived.
  ASSERT_TRUE(samples->Send(MakeSample(0, 10)));
  EXPECT_EQ(NextSample(), *MakeSample(0, 10));
  constexpr int kQueued = 100;
  for (int i = 0; i < kQueued; i++) ASSERT_TRUE(samples->Send(MakeSample(i, 2000)));
  samples->Close();
  r->stop.Close();
  // Read while the link writes: a peer whose output is not read stops reading its socket.
  int got = 0;
  for (;;) {
    const std::string l = Expect("");
    if (l.rfind("sample ", 0) == 0) {
      EXPECT_EQ(FromPeer(l.substr(7)), *MakeSample(got, 2000));
      got++;
    }
    if (l.rfind("closed 1:", 0) == 0 || l.empty()) break;
  }
  EXPECT_EQ(got, kQueued);
  ExpectOneQuit(*r);
}

// The workers' check-ins as the link comes up, loses its peer and comes back. Each point is read
// once the workers' progress shows in what crossed the link (the second record or sample of a
// connection follows the check-in of the first), or once the link failed to dial again, which it
// does only after both workers of the lost connection have returned.
TEST_F(MetricsLinkTest, WorkerCheckinsFollowTheLinkUpDownAndBack) {
  checkin::ResetForTest();
  const std::string vars = "1:a:1,1:b:2";
  StartPeer({"--vars=" + vars});
  auto samples = chan::Make<SamplePtr>(102);
  auto serverVars = chan::Make<MetricAgentData>(512);
  auto quit = chan::Make<int>(0);
  chan::Signal stop, redialFailed;
  std::atomic<bool> peerGone{false};
  common::LinkOptions opts;
  opts.Update = [&peerGone, redialFailed](const std::string&, const std::string& status) mutable {
    if (peerGone && status == "Error") redialFailed.Close();
  };
  std::thread task([&] { ConnectToMetrics(samples, quit, runDir_, 42, serverVars, stop, "zr-pgsql-metrics", opts); });
  auto bothRecords = [&] {
    EXPECT_EQ(serverVars->Recv(), std::optional<MetricAgentData>({1, "a", "1"}));
    EXPECT_EQ(serverVars->Recv(), std::optional<MetricAgentData>({1, "b", "2"}));
  };
  auto status = [](const char* name) { return checkin::StatusForTest(name); };

  // Up, no sample yet: the reader has checked in for its records.
  bothRecords();
  EXPECT_EQ(status("collectServerVars"), "OK");

  // Down: the reader's failed decode is an error; the writer, stopped by the restart before it
  // sent anything, exits from its starting warning.
  peerGone = true;
  peer_.reset();
  redialFailed.Wait();
  EXPECT_EQ(status("collectServerVars"), "Exited");
  EXPECT_EQ(status("forwardSamples"), "ExitedWarn");

  // Back: fresh workers check in again, the writer for every sample it puts on the link.
  StartPeer({"--vars=" + vars});
  bothRecords();
  EXPECT_EQ(status("collectServerVars"), "OK");
  for (uint64_t i = 1; i <= 2; i++) {
    ASSERT_TRUE(samples->Send(MakeSample(i, 20)));
    EXPECT_EQ(NextSample(), *MakeSample(i, 20));
  }
  EXPECT_EQ(status("forwardSamples"), "OK");

  // The end: closing the samples stops the link after a good run of the writer.
  samples->Close();
  EXPECT_EQ(quit->Recv(), std::optional<int>(1));
  task.join();
  EXPECT_EQ(status("forwardSamples"), "ExitedOK");
  EXPECT_EQ(status("collectServerVars"), "Exited");
}

// Without any peer: a stop given before the link starts, or while it dials, ends it.
TEST(ConnectToMetricsTest, StopWithoutPeerEndsTheLink) {
  char dir[] = "/tmp/zr-run-dir-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string runDir = dir;
  for (bool before : {true, false}) {
    SCOPED_TRACE(before ? "stop before start" : "stop while dialling");
    auto samples = chan::Make<SamplePtr>(102);
    auto quit = chan::Make<int>(0);
    chan::Signal stop, dialled;
    common::LinkOptions opts;
    opts.Update = [dialled](const std::string&, const std::string& status) mutable {
      if (status == "Error") dialled.Close();
    };
    if (before) stop.Close();
    std::thread task([&] { ConnectToMetrics(samples, quit, runDir, 42, nullptr, stop, "zr-pgsql-metrics", opts); });
    if (!before) {
      dialled.Wait();
      stop.Close();
    }
    EXPECT_EQ(quit->Recv(), std::optional<int>(1));
    task.join();
    EXPECT_TRUE(quit->TryRecv().empty);
  }
  std::filesystem::remove_all(runDir);
}

}  // namespace
}  // namespace zr::agents::queryagent
