/*
 * Tests the feature registry through what SendLoop would post: each check reads a feature back by
 * running the loop once over a single due tick. A never-destroyed FakeClock is installed in SetUp,
 * and the registry and check-in state are reset around every test. Recorder stands in for the
 * service, collecting posts and failing on demand. LoopDriver runs the real loop on a thread, tick
 * by tick, to check its timing, and one test posts through AgentsClient to a fake service.
 */
#include "agents/features/features.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "agents/checkin/checkin.h"
#include "api-client/testing_service.h"
#include "platform/chan/chan.h"
#include "platform/clock/clock.h"
#include "platform/panic.h"
#include "testing/log_lines.h"

namespace zr::agents::features {
namespace {

using api_client::AgentFeature;
using platform::clock::FakeClock;
using platform::clock::Time;
using std::chrono::seconds;
using S = ServiceState;
using V = ServiceStateSeverity;

// Never destroyed, so the reference handed to SetClock stays valid for the whole process.
platform::clock::FakeClock& Clock() {
  static auto* c = new FakeClock();
  return *c;
}

// Whole seconds on the fake clock, the same unit as the published Ts and the loop's due times.
uint32_t Now() { return static_cast<uint32_t>(Clock().Now().time_since_epoch() / seconds(1)); }

// What the publishing loop posted, and the answer it gets.
class Recorder final : public ApiClient {
 public:
  // Each post is copied because the span points into the loop's own list. With fail set, the
  // result carries an error and no response, which the loop treats as a failed publish.
  api_client::CallResult PublishFeatures(uint64_t host, std::string_view agent,
                                         std::span<const AgentFeature> features) override {
    EXPECT_EQ(host, 42u);
    EXPECT_EQ(agent, "agent");
    posts.emplace_back(features.begin(), features.end());
    if (fail) return api_client::CallResult{std::nullopt, Error("HTTP Status Code: 500 Internal Server Error")};
    return api_client::CallResult{api_client::ApiResponse{200, "200 OK", {}, 0}, std::nullopt};
  }
  std::vector<std::vector<AgentFeature>> posts;
  bool fail = false;
};

class FeaturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest();
    checkin::ResetForTest();
    Clock().Set(FakeClock::kDefaultStart);
    SetClock(Clock());
  }
  void TearDown() override {
    SetClock(platform::clock::Real());
    ResetForTest();
  }
  // The published form of one registered feature, by a look of the loop.
  static AgentFeature Look(const std::string& name) {
    for (const auto& f : Snapshot())
      if (f.Name == name) return f;
    ADD_FAILURE() << "no feature " << name;
    return {};
  }
  // Every feature as the loop would post it now (a loop run of one due tick).
  static std::vector<AgentFeature> Snapshot() {
    Recorder r;
    auto ticks = platform::chan::Make<Time>(1);
    // The tick falls exactly on the first due second, so the single look is not skipped, and
    // closing the channel makes SendLoop return after it. MarkDirty is needed because a clean look
    // posts nothing.
    ticks->Send(Time(seconds(Now() + kFirstSendDelay)));
    ticks->Close();
    MarkDirty();
    const log::LogLevel level = log::Level();
    if (level > log::WARN) log::SetLevel(log::WARN);  // the look's own publish line is noise here
    SendLoop("agent", 42, r, ticks);
    log::SetLevel(level);
    return r.posts.empty() ? std::vector<AgentFeature>{} : r.posts.back();
  }
  // Registering marks the set dirty. Under a fixed name each call replaces its own earlier copy,
  // so posts gain just this one extra entry.
  static void MarkDirty() { Register("zz-dirty", "marks the set changed"); }
};

TEST_F(FeaturesTest, NamesOfStatesAndSeverities) {
  EXPECT_EQ(String(S::Uninitialized), "Uninitialized");
  EXPECT_EQ(String(S::TemporaryFailure), "TemporaryFailure");
  EXPECT_EQ(String(S::Failed), "Failed");
  EXPECT_EQ(String(static_cast<S>(0)), "?");
  EXPECT_EQ(String(static_cast<S>(10)), "?");
  EXPECT_EQ(String(V::DefaultSeverity), "?");
  EXPECT_EQ(String(V::Info), "info");
  EXPECT_EQ(String(V::Error), "error");
  EXPECT_EQ(String(static_cast<V>(4)), "?");
}

// Each step sets state, severity and extra, then reads all three back. DefaultSeverity becomes the
// state's default, an extra under an unchanged state and severity is dropped, Ok blanks its extra,
// and an explicit severity sticks even when it differs from the default.
TEST_F(FeaturesTest, StateRules) {
  struct Step {
    S s;
    V v;
    const char* extra;
    const char* state;
    const char* severity;
    const char* wantExtra;
  } steps[] = {
      {S::Initializing, V::DefaultSeverity, "", "Initializing", "info", ""},
      {S::TemporaryFailure, V::DefaultSeverity, "first", "TemporaryFailure", "warn", "first"},
      // The extra text alone does not change the state.
      {S::TemporaryFailure, V::DefaultSeverity, "second", "TemporaryFailure", "warn", "first"},
      {S::TemporaryFailure, V::Error, "third", "TemporaryFailure", "error", "third"},
      {S::Ok, V::DefaultSeverity, "ignored", "Ok", "info", ""},
      {S::SetupRequired, V::DefaultSeverity, "", "SetupRequired", "warn", ""},
      {S::Failed, V::DefaultSeverity, "x", "Failed", "error", "x"},
      {S::Unsupported, V::Warn, "", "Unsupported", "warn", ""},
  };
  auto f = Register("f", "feature f");
  EXPECT_EQ(Look("f").State, "Uninitialized");
  EXPECT_EQ(Look("f").Severity, "?");
  for (const Step& st : steps) {
    f->SetStateExtra(st.s, st.v, st.extra);
    const AgentFeature a = Look("f");
    EXPECT_EQ(a.State, st.state) << st.extra;
    EXPECT_EQ(a.Severity, st.severity) << st.extra;
    EXPECT_EQ(a.StateExtra, st.wantExtra) << st.extra;
  }
}

TEST_F(FeaturesTest, InvalidStatesAreProgrammingErrors) {
  auto f = Register("f", "");
  // Uninitialized fails together with the out-of-range values, so a feature can never be set back
  // to its starting state.
  for (S s : {S::Uninitialized, static_cast<S>(0), static_cast<S>(10)}) {
    try {
      f->SetState(s);
      ADD_FAILURE() << "no panic";
    } catch (const zr::Panic& p) {
      EXPECT_EQ(p.Text(), "invalid state");
    }
  }
  EXPECT_THROW(f->SetStateExtra(S::Ok, static_cast<V>(4), ""), zr::Panic);
  EXPECT_THROW(f->OverrideOkState(static_cast<S>(0), V::Info, ""), zr::Panic);
  EXPECT_THROW(f->OverrideOkState(S::Ok, static_cast<V>(4), ""), zr::Panic);
  // Uninitialized is accepted here, outside the setters' range, because it clears the override.
  EXPECT_NO_THROW(f->OverrideOkState(S::Uninitialized, V::DefaultSeverity, "any"));
  try {
    f->SetAttribute("", "v");
    ADD_FAILURE() << "no panic";
  } catch (const zr::Panic& p) {
    EXPECT_EQ(p.Text(), "blank attributes not allowed");
  }
  // The lock is let go on the way out: the feature still works.
  f->SetState(S::Ok);
  EXPECT_EQ(Look("f").State, "Ok");
}

TEST_F(FeaturesTest, OverrideTakesEffectWhenOkIsSet) {
  auto f = Register("f", "");
  f->SetState(S::Ok);
  f->OverrideOkState(S::SetupRequired, V::DefaultSeverity, "needs setup");
  // Setting the override leaves the current Ok in place; the next SetState(Ok) is what applies it.
  EXPECT_EQ(Look("f").State, "Ok");  // nothing else changes
  f->SetState(S::Ok);
  AgentFeature a = Look("f");
  EXPECT_EQ(a.State, "SetupRequired");
  EXPECT_EQ(a.Severity, "warn");
  EXPECT_EQ(a.StateExtra, "needs setup");
  f->OverrideOkState(S::Uninitialized, V::DefaultSeverity, "");
  f->SetState(S::Ok);
  a = Look("f");
  EXPECT_EQ(a.State, "Ok");
  EXPECT_EQ(a.Severity, "info");
  EXPECT_EQ(a.StateExtra, "");
}

TEST_F(FeaturesTest, ConditionalSetters) {
  auto f = Register("f", "");
  // SetStateIf acts only when the current state equals cond, and SetStateIfNot only when it
  // differs. Each pair shows one call skipped and one applied.
  f->SetState(S::Initializing);
  f->SetStateIf(S::Ok, S::Failed, V::DefaultSeverity, "");
  EXPECT_EQ(Look("f").State, "Initializing");
  f->SetStateIf(S::Initializing, S::Ok, V::DefaultSeverity, "");
  EXPECT_EQ(Look("f").State, "Ok");
  f->SetStateIfNot(S::Ok, S::Failed, V::DefaultSeverity, "");
  EXPECT_EQ(Look("f").State, "Ok");
  f->SetStateIfNot(S::Disabled, S::Cancelled, V::DefaultSeverity, "");
  EXPECT_EQ(Look("f").State, "Cancelled");
}

TEST_F(FeaturesTest, Attributes) {
  auto f = Register("f", "");
  EXPECT_TRUE(Look("f").Attributes.empty());
  Clock().Advance(seconds(5));
  f->SetAttribute("a", "");  // the first makes the map, empty value and all
  EXPECT_EQ(Look("f").Attributes, (std::map<std::string, std::string>{{"a", ""}}));
  EXPECT_EQ(Look("f").Ts, Now());
  Clock().Advance(seconds(5));
  f->SetAttribute("b", "");  // reads as the empty text already: not stored
  f->SetAttribute("a", "");
  // Neither call stored anything, so Ts still comes from the first attribute, five seconds
  // earlier.
  EXPECT_EQ(Look("f").Ts, Now() - 5);
  f->SetAttribute("b", "2");
  EXPECT_EQ(Look("f").Attributes, (std::map<std::string, std::string>{{"a", ""}, {"b", "2"}}));
  EXPECT_EQ(Look("f").Ts, Now());
}

TEST_F(FeaturesTest, MirrorCheckin) {
  // Captures warnings, which is where Mirror reports a status word it has no entry for.
  testing::LogLines logs(log::WARN);
  auto f = Register("Query Metrics", "On-host query metrics");
  auto task = checkin::Start("Pcap");
  f->MirrorCheckin(task);
  struct {
    void (*record)(checkin::State&);
    const char* state;
    const char* severity;
    const char* extra;
  } cases[] = {
      {[](checkin::State& s) { s.Ok(); }, "Ok", "info", ""},
      {[](checkin::State& s) { s.Warn("w"); }, "TemporaryFailure", "warn", ""},
      {[](checkin::State& s) { s.Unfinished("u"); }, "TemporaryFailure", "warn", ""},  // extra alone: kept
      {[](checkin::State& s) { s.Ok(); }, "Ok", "info", ""},
      {[](checkin::State& s) { s.Unfinished("u"); }, "TemporaryFailure", "warn", "incorrect or missing db credentials"},
      {[](checkin::State& s) { s.Ok(); }, "Ok", "info", ""},
      {[](checkin::State& s) { s.Error("e"); }, "TemporaryFailure", "warn", ""},
      {[](checkin::State& s) { s.Exit(); }, "Failed", "error", ""},
  };
  // Each case records one status on the task and reads the mirrored state back. After Warn,
  // Unfinished keeps the empty extra because state and severity match. After Ok, Unfinished
  // changes the state, so its extra is stored.
  for (const auto& c : cases) {
    c.record(*task);
    const AgentFeature a = Look("Query Metrics");
    EXPECT_EQ(a.State, c.state);
    EXPECT_EQ(a.Severity, c.severity);
    EXPECT_EQ(a.StateExtra, c.extra);
  }
  // The other words of the table.
  auto g = Register("g", "");
  auto t2 = checkin::StartWithTimeout("t2", seconds(0));
  g->MirrorCheckin(t2);
  t2->Ok();
  t2->Exit();
  EXPECT_EQ(Look("g").State, "Cancelled");
  auto t3 = checkin::Start("t3");
  g->MirrorCheckin(t3);
  t3->Warn("");
  t3->Exit();
  EXPECT_EQ(Look("g").State, "Failed");
  auto t4 = checkin::Start("t4");
  g->MirrorCheckin(t4);
  // No warning so far means every status word the tasks produced had a table entry.
  EXPECT_TRUE(logs.Lines().empty());
  checkin::Update("t4", "Started", "");  // by name: no callback
  t4->Subscribe(nullptr);
  g->MirrorCheckin(t4);
  t4->Ok();
  EXPECT_EQ(Look("g").State, "Ok");
}

// A feature registered again under its name replaces the old one, whose mirror then stops.
TEST_F(FeaturesTest, ReplacedFeatureNoLongerMirrors) {
  auto task = checkin::Start("replaced");
  // The pointer returned by Register is a temporary dropped at once. After the replacement, the
  // old feature has no owner left, and its weak pointer fails before the error is recorded.
  Register("f", "old")->MirrorCheckin(task);
  auto fresh = Register("f", "new");
  fresh->SetState(S::Disabled);
  task->Error("e");
  EXPECT_EQ(Look("f").State, "Disabled");
  EXPECT_EQ(Look("f").Description, "new");
}

TEST_F(FeaturesTest, GoSyntaxIsWhatGoPrints) {
  struct Golden {
    std::string name, want;
    std::vector<AgentFeature> list;
  };
// Only the GOLDEN_GOSYNTAX entries of the shared golden file expand, each into a Golden
// initializer. The other macros expand to nothing, so their records are skipped.
#define GOLDEN_RECORD(name, want, ...)
#define GOLDEN_LIST(name, want, type, ...)
#define GOLDEN_BYTES(name, want, ...)
#define GOLDEN_TEXTMAP(name, reply, err, ...)
#define GOLDEN_GOSYNTAX(name, want, ...) {name, want, std::vector<AgentFeature> __VA_ARGS__},
  const std::vector<Golden> goldens = {
#include "api-client/json_golden_test.inc"
  };
  ASSERT_EQ(goldens.size(), 2u);
  for (const auto& g : goldens) EXPECT_EQ(GoSyntax(g.list), g.want) << g.name;
}

// Feeds ticks to SendLoop one at a time, each followed by a probe tick at second 1 (always before
// the next due second), so every tick is handled before the test goes on.
class LoopDriver {
 public:
  // Capacity 0 means a Send returns only once the loop has received the tick, which the probe
  // ticks rely on.
  explicit LoopDriver(Recorder& r) : ticks_(platform::chan::Make<Time>(0)) {
    loop_ = std::thread([this, &r] { SendLoop("agent", 42, r, ticks_); });
  }
  // Closing the channel ends SendLoop's receive loop, and the join waits for it, so the Recorder
  // is not touched after the driver is gone.
  ~LoopDriver() {
    ticks_->Close();
    loop_.join();
  }
  // The fake clock is set to t first, so setters run by the test stamp the same second the loop
  // sees. The probe at second 1 lies before every due second and is skipped; its Send completes
  // only after the loop has finished with t.
  void Tick(uint32_t t) {
    Clock().Set(Time(seconds(t)));
    ticks_->Send(Time(seconds(t)));
    ticks_->Send(Time(seconds(1)));
  }

 private:
  core::polytick::TickChan ticks_;
  std::thread loop_;
};

TEST_F(FeaturesTest, SendLoopTimings) {
  testing::LogLines logs(log::INFO);
  Recorder r;
  const uint32_t start = Now();
  auto a = Register("A", "feature a");
  auto b = Register("B", "feature b");
  a->SetState(S::Ok);
  b->SetState(S::Disabled);
  std::vector<uint32_t> posted;  // seconds at which a post went out
  // changes[t]: done right before the tick at t.
  std::map<uint32_t, std::function<void()>> changes = {
      {start + 40, [&] { a->SetState(S::Failed); }},
      {start + 41, [&] { a->SetAttribute("k", "v"); }},  // within the settle time: goes out with it
      {start + 60,
       [&] {
         r.fail = true;
         b->SetState(S::Ok);
       }},
      {start + 64, [&] { r.fail = false; }},
  };
  {
    LoopDriver loop(r);
    // Ticks every second from start to start + 140, running each change just before its tick and
    // recording the second of every new post.
    for (uint32_t t = start; t <= start + 140; t++) {
      if (auto it = changes.find(t); it != changes.end()) it->second();
      const size_t before = r.posts.size();
      loop.Tick(t);
      if (r.posts.size() > before) posted.push_back(t - start);
    }
  }
  // First look at 15 s publishes both. Quiet looks from 30 s on, a change at 40 s waits 3 s; at
  // 60 s another change waits 3 s, its post fails and is retried 37 s later; the next look is 15 s
  // after the success.
  EXPECT_EQ(posted, (std::vector<uint32_t>{15, 43, 63, 100}));
  ASSERT_EQ(r.posts.size(), 4u);
  // Each post carries both A and B, even when only one changed; only the logged text narrows to
  // the changed ones.
  for (const auto& p : r.posts) EXPECT_EQ(p.size(), 2u);  // the whole list every time
  EXPECT_EQ(r.posts[1][0].State, "Failed");
  EXPECT_EQ(r.posts[1][0].Attributes, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(r.posts[3][1].State, "Ok");

  std::vector<std::string> lines;
  // Keeps each line up to and including the first colon, so the order of publish, changed and
  // error lines is compared without their bodies.
  for (const auto& l : logs.Lines()) lines.push_back(l.substr(0, l.find(": ") + 1));
  EXPECT_EQ(lines, (std::vector<std::string>{"[INFO] features.SendLoop:", "[INFO] features.SendLoop changed:",
                                             "[INFO] features.SendLoop changed:", "[WARN] SendLoop error:",
                                             "[INFO] features.SendLoop changed:"}));
  const auto all = logs.Lines();
  // The post at 43 logs only A, at index 0. The retry at 100 logs only B, because it is compared
  // with the post at 43, not the failed one.
  EXPECT_EQ(all[1], "[INFO] features.SendLoop changed: " + GoSyntax(std::span(r.posts[1]).first(1)));
  EXPECT_EQ(all[3], "[WARN] SendLoop error: HTTP Status Code: 500 Internal Server Error");
  EXPECT_EQ(all[4], "[INFO] features.SendLoop changed: " + GoSyntax(std::span(r.posts[3]).last(1)));
}

TEST_F(FeaturesTest, AgentsClientPostsTheWholeListToTheService) {
  api_client::testing::Service svc;
  ASSERT_TRUE(svc.Ok()) << "no fake service";
  AgentsClient api(svc.client());
  auto a = Register("Query Metrics", "On-host query metrics");
  a->SetAttribute("mode", "live");
  a->SetState(S::Ok);
  auto ticks = platform::chan::Make<Time>(1);
  // One due tick through the real client. No dirty marker is needed because registering and
  // setting the feature already marked the set.
  ticks->Send(Time(seconds(Now() + kFirstSendDelay)));
  ticks->Close();
  SendLoop("zr-pgsql-query", 42, api, ticks);
  const auto recs = svc.Fake().Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["path"], "/v2/hosts/42/agents/zr-pgsql-query/features");
  const std::string body = api_client::testing::FakeService::Body(recs[0]);
  EXPECT_EQ(body, R"([{"name":"Query Metrics","description":"On-host query metrics","state":"Ok","severity":"info",)"
                  R"("extra":"","attributes":{"mode":"live"},"ts":1609459200}])");
  // The Go reader check runs only where the reader is available; elsewhere the fixed body is the
  // only check.
  if (api_client::testing::GoReader::Get().Available()) {
    EXPECT_EQ(api_client::testing::GoReader::Get().Check("POST", recs[0]["path"], body), "ok");
  }
}

}  // namespace
}  // namespace zr::agents::features
