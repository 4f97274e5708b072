/*
 * Tests the check-in registry: how an exit is refined by the status before it, task handles with
 * one subscriber callback, the exit guard, the silence watcher, the send loop's per-minute
 * schedule, and the bodies posted to a fake API service. Every CheckinTest resets the registry and
 * installs one process-wide fake clock at its default start, and restores the real clock
 * afterwards, so no test sees another's tasks or time. The send-loop tests rebuild the expected
 * schedule on their own from an MD5 of the token and host. They then compare it with the seconds
 * at which "[INFO] checkin OK" was logged.
 */
#include "agents/checkin/checkin.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <time.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api-client/client.h"
#include "api-client/testing_service.h"
#include "platform/chan/chan.h"
#include "platform/clock/clock.h"
#include "platform/gofmt/gofmt.h"
#include "platform/panic.h"
#include "testing/log_lines.h"

namespace zr::agents::checkin {
namespace {

using platform::clock::FakeClock;
using platform::clock::Time;
using std::chrono::seconds;
using namespace std::string_literals;

// Never freed, so the reference handed to SetClock stays valid for the rest of the process,
// including for threads still reading it.
platform::clock::FakeClock& Clock() {
  static auto* c = new FakeClock();
  return *c;
}

class CheckinTest : public ::testing::Test {
 protected:
  // The clock goes back to its default start before it is installed, so "started" and every task
  // ts begin from the same second in each test.
  void SetUp() override {
    ResetForTest();
    Clock().Set(FakeClock::kDefaultStart);
    SetClock(Clock());
  }
  // The real clock is restored before the reset, so nothing run afterwards reads the fake one.
  void TearDown() override {
    SetClock(platform::clock::Real());
    ResetForTest();
  }
};

// Each case gets a fresh task name so earlier cases cannot leak in; only the last status before
// "Exited" decides: Warn gives ExitedWarn, Error, Timeout or Unfinished give Exited, and anything
// else, or nothing, gives ExitedOK; {"OK","Error"} therefore stores Exited.
TEST_F(CheckinTest, UpdateRefinesExitedByTheStatusBefore) {
  struct Case {
    std::vector<std::string> before;
    std::string stored;
  } cases[] = {
      {{}, "ExitedOK"},
      {{""}, "ExitedOK"},
      {{"OK"}, "ExitedOK"},
      {{"Started"}, "ExitedOK"},
      {{"ExitedOK"}, "ExitedOK"},
      {{"Warn"}, "ExitedWarn"},
      {{"ExitedWarn"}, "ExitedWarn"},
      {{"Error"}, "Exited"},
      {{"Timeout"}, "Exited"},
      {{"Unfinished"}, "Exited"},
      {{"OK"s, "Error"s}, "Exited"},
      {{"Error"s, "Exited"s}, "Exited"},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string name = "task" + std::to_string(i++);
    for (const auto& s : c.before) Update(name, s, "");
    // Update returns the word it stored, so the refinement is read straight from its result.
    EXPECT_EQ(Update(name, "Exited", "bye"), c.stored) << name;
  }
  // Other words are stored as they are, refined or not.
  for (const char* w : {"Started", "OK", "Warn", "Error", "Timeout", "Unfinished", "ExitedOK", "anything"}) {
    // "plain" never receives "Exited", so every word, ExitedOK included, comes back unchanged.
    EXPECT_EQ(Update("plain", w, ""), w);
  }
}

TEST_F(CheckinTest, HandleRecordsEachOperation) {
  auto s = Start("worker");
  EXPECT_EQ(s->Name(), "worker");
  EXPECT_EQ(s->Get(), "Started");
  std::vector<std::string> seen;
  s->Subscribe([&](const std::string& st) { seen.push_back(st); });
  s->CondOk(true);
  EXPECT_EQ(s->Get(), "OK");
  // CondOk(false) records Error, as the second entry of seen shows.
  s->CondOk(false);
  s->Warn("w");
  s->Unfinished("u");
  s->Error("e");
  s->Ok();
  EXPECT_EQ(seen, (std::vector<std::string>{"OK", "Error", "Warn", "Unfinished", "Error", "OK"}));
  // A second callback replaces the first.
  std::vector<std::string> second;
  s->Subscribe([&](const std::string& st) { second.push_back(st); });
  s->Exit();
  // The first callback stopped at six entries, so it saw nothing of the Exit.
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_EQ(second, (std::vector<std::string>{"ExitedOK"}));
  // The last recorded status was OK, so Exit is refined to ExitedOK.
  EXPECT_EQ(s->Get(), "ExitedOK");
}

TEST_F(CheckinTest, RecordingAfterExitIsAProgrammingError) {
  auto s = Start("X");
  s->Exit();
  try {
    s->Ok();
    FAIL() << "no panic";
  } catch (const zr::Panic& p) {
    // The panic text names the status and the task; the stored status stays ExitedOK.
    EXPECT_EQ(p.Text(), "checkin OK for exited X");
  }
  EXPECT_THROW(s->Warn("late"), zr::Panic);
  EXPECT_EQ(s->Get(), "ExitedOK");
  // By name, the task may start again.
  EXPECT_EQ(Update("X", "Started", ""), "Started");
  auto again = Start("X");
  again->Ok();
  EXPECT_EQ(again->Get(), "OK");
}

TEST_F(CheckinTest, ExitDuringAFailureRecordsErrorThenExited) {
  auto s = Start("failing");
  s->Ok();
  std::vector<std::string> seen;
  s->Subscribe([&](const std::string& st) { seen.push_back(st); });
  try {
    // The guard's destructor runs during unwinding; because an exception is in flight it records
    // Error first, so the refined exit becomes Exited.
    ExitGuard guard(s);
    throw std::runtime_error("boom");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");  // the failure goes on
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Error", "Exited"}));
  EXPECT_EQ(s->Get(), "Exited");

  // A normal way out after a warning.
  auto w = Start("warned");
  {
    // Leaving the scope normally exits the task, and the Warn before that makes the stored word
    // ExitedWarn.
    ExitGuard guard(w);
    w->Warn("slow");
  }
  EXPECT_EQ(w->Get(), "ExitedWarn");
}

TEST(ShaTest, TakesTheTextAfterTheLastBlank) {
  struct {
    const char* build;
    const char* sha;
  } cases[] = {
      {"zr-pgsql-query 1.2.3 0a1b2c3d", "0a1b2c3d"},
      {"v1 abc", "abc"},
      {"nohash", ""},
      {" leading", ""},
      {"", ""},
      {"trailing ", ""},
      {"a  b", "b"},
  };
  // Sha keeps what follows the last space: "a  b" gives "b", while a string with no space, or with
  // a space at its end, gives "".
  for (const auto& c : cases) EXPECT_EQ(Sha(c.build), c.sha) << c.build;
}

TEST_F(CheckinTest, SilentTaskTimesOutOncePerSilence) {
  testing::LogLines logs(log::WARN);
  // The watcher marks a task Timeout after 10 s without a status; its silence counts from the last
  // status, not from the last check.
  auto s = StartWithTimeout("quiet", seconds(10));
  std::vector<std::string> seen;
  s->Subscribe([&](const std::string& st) { seen.push_back(st); });
  // Waits until the watcher is blocked on the fake clock, so each Advance reaches a sleeping
  // watcher.
  Clock().BlockUntilWaiters(1);
  // Not yet silent for the whole time-out: the watcher waits for the rest.
  Clock().Advance(seconds(4));
  s->Ok();
  // At second 10 only 6 s have passed since the Ok at second 4, so the status stays OK.
  Clock().Advance(seconds(6));
  Clock().BlockUntilWaiters(1);
  EXPECT_EQ(s->Get(), "OK");
  // Second 14: a full 10 s since the Ok, so Timeout is recorded.
  Clock().Advance(seconds(4));
  Clock().BlockUntilWaiters(1);
  EXPECT_EQ(s->Get(), "Timeout");
  EXPECT_EQ(seen, (std::vector<std::string>{"OK", "Timeout"}));
  // Still silent: no second mark, no second warning within a minute.
  for (int i = 0; i < 3; i++) {
    Clock().Advance(seconds(10));
    Clock().BlockUntilWaiters(1);
  }
  EXPECT_EQ(seen.size(), 2u);
  // The WARN level still captures the warning; 30 s later there is only one line.
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{"[WARN] checkin timeout for quiet"}));
  // The warning repeats once a minute of silence.
  for (int i = 0; i < 3; i++) {
    Clock().Advance(seconds(10));
    Clock().BlockUntilWaiters(1);
  }
  // The second warning comes 60 s after the first (seconds 14 and 74), while seen still holds no
  // second Timeout.
  EXPECT_EQ(logs.Lines().size(), 2u);
  // A status ends the silence; the next one is marked again.
  Clock().Advance(seconds(4));
  s->Warn("back");
  Clock().Advance(seconds(6));
  Clock().BlockUntilWaiters(1);
  Clock().Advance(seconds(4));
  Clock().BlockUntilWaiters(1);
  // The Warn at +4 s ends the silence; 10 s later the next Timeout is marked.
  EXPECT_EQ(seen, (std::vector<std::string>{"OK", "Timeout", "Warn", "Timeout"}));
  s->Exit();
  // Timeout counts like Error, so Exit stores Exited.
  EXPECT_EQ(s->Get(), "Exited");
}

TEST_F(CheckinTest, SendBeforeSetupSendsNothing) {
  testing::LogLines logs(log::INFO);
  Update("a", "OK", "");
  Send(1);
  ASSERT_EQ(logs.Lines().size(), 1u);
  // Without Setup there is no client, so Send logs one WARN line with this prefix and the error
  // after it.
  EXPECT_EQ(logs.Lines()[0].rfind("[WARN] checkin failed: ", 0), 0u) << logs.Lines()[0];
}

// The first 4 bytes of an MD5 digest, big-endian.
uint32_t Md5Word(const void* data, size_t n, int at) {
  // Reads the four digest bytes from index at, most significant first; with a 16-byte digest, at
  // can be at most 12.
  unsigned char d[16];
  unsigned int len = 0;
  EVP_Digest(data, n, d, &len, EVP_md5(), nullptr);
  return uint32_t(d[at]) << 24 | uint32_t(d[at + 1]) << 16 | uint32_t(d[at + 2]) << 8 | d[at + 3];
}

// When a check-in at second t is due next, from the seed of token and host.
uint32_t NextDue(uint32_t t, uint32_t seed) {
  // Rounds t up to a multiple of 60 (t itself when it is already one); e.g. t = M + 125 with M a
  // minute boundary gives m = M + 180, and the result lands in [M+180, M+239].
  const uint32_t m = (t + 59) / 60 * 60;
  const uint32_t v = m + seed;
  // m plus the seed wraps in uint32 and is hashed as four big-endian bytes, so each minute gets
  // its own second within it.
  const unsigned char be[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  return m + Md5Word(be, 4, 0) % 60;
}

// Feeds ticks to SendLoop one at a time, each followed by a probe tick at second 1 (skipped once a
// check-in went out), so every tick is handled before the clock moves on.
class LoopDriver {
 public:
  // A zero-capacity channel makes each Send wait until SendLoop takes the tick.
  LoopDriver(std::string token, uint64_t host) : ticks_(platform::chan::Make<Time>(0)) {
    loop_ = std::thread([this, token, host] { SendLoop(token, host, ticks_); });
  }
  ~LoopDriver() {
    // Closing the channel ends SendLoop, so join returns.
    ticks_->Close();
    loop_.join();
  }
  // Whether the tick of second t, handed over when the clock reads second now (t when 0), sent a
  // check-in.
  bool Tick(uint32_t t, testing::LogLines& logs, uint32_t now = 0) {
    const size_t before = Count(logs);
    // The clock is set before the tick is handed over, so the loop sees "now" as the handover
    // time; now == 0 means the tick is on time.
    Clock().Set(Time(seconds(now == 0 ? t : now)));
    ticks_->Send(Time(seconds(t)));
    // Once the loop takes this probe tick, it has finished the real tick, including its log line,
    // before Count runs again.
    ticks_->Send(Time(seconds(1)));
    return Count(logs) > before;
  }

 private:
  static size_t Count(testing::LogLines& logs) {
    size_t n = 0;
    // Only exact "[INFO] checkin OK" lines count, and each match adds 1 through the bool.
    for (const auto& l : logs.Lines()) n += l == "[INFO] checkin OK";
    return n;
  }
  core::polytick::TickChan ticks_;
  std::thread loop_;
};

// A read-only client set up for the loop of token "tok" and host 42, and that pair's seed.
class SendLoopTest : public CheckinTest {
 protected:
  void SetUp() override {
    CheckinTest::SetUp();
    // Read-only, so each send logs "[INFO] checkin OK" (see ReadOnlySendLogsOkWithTheWholeTable),
    // and the loop's sends can be counted from the log.
    client_->SetReadOnly(true);
    checkin::Setup("zr-pgsql-query", "1.0", "zr 1.0 abc", client_.get());
  }
  std::shared_ptr<api_client::Client> client_ = api_client::NewClient("tok");
  const std::string key_ = "tok:42";
  // key_ is declared before seed, so it is initialized first; the seed is the four MD5 bytes of
  // "tok:42" at index 4.
  const uint32_t seed = Md5Word(key_.data(), key_.size(), 4);
};

// The model sends on the first tick and then on every tick at or after due, and each send sets due
// = NextDue(t, seed).
TEST_F(SendLoopTest, SendsAtOnceThenOnceAMinuteAtTheSeededSecond) {
  testing::LogLines logs(log::INFO);

  // The schedule, with the ticks around the third check-in lost.
  const uint32_t start = 1609459200 + 125;
  std::vector<uint32_t> want, got;
  uint32_t due = 0;
  std::optional<std::pair<uint32_t, uint32_t>> lost;
  {
    LoopDriver loop("tok", 42);
    for (uint32_t t = start; t < start + 600; t++) {
      // After two check-ins, due holds the third one's second, so ticks from two seconds before it
      // to five after it are dropped.
      if (want.size() == 2 && !lost) lost = std::pair(due - 2, due + 5);
      // Dropped ticks are neither modelled nor handed to the loop.
      if (lost && t >= lost->first && t <= lost->second) continue;
      if (due == 0 || t >= due) {
        want.push_back(t);
        due = NextDue(t, seed);
      }
      if (loop.Tick(t, logs)) got.push_back(t);
    }
  }
  // Exact equality: the loop sends at every modelled second and at no other.
  EXPECT_EQ(got, want);
  ASSERT_GE(want.size(), 5u);
  EXPECT_EQ(want[0], start);
  // A check-in at second 125 of a minute-aligned hour: the next falls between 180 and 239.
  EXPECT_GE(want[1], 1609459200u + 180);
  EXPECT_LE(want[1], 1609459200u + 239);
  // After lost ticks the first tick past them sends.
  EXPECT_EQ(want[2], lost->second + 1);
}

// A late tick (handed over after its second has passed) is judged by its own second, and the next
// check-in is scheduled from the clock when the send finished.
TEST_F(SendLoopTest, JudgesLateTicksByTheirSecond) {
  const uint32_t start = 1609459200 + 125;

  struct Step {
    int fromDue;  // the tick's second, from the next due second (from start before the first send)
    int late;     // seconds the clock is past the tick's second when it arrives
    bool sends;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"late at the due second: sends, the next counts from the clock",
       {{0, 0, true}, {0, 130, true}, {-1, 0, false}, {0, 0, true}}},
      {"stamped before the due second: skipped though the clock is past it",
       {{0, 0, true}, {-40, 45, false}, {-1, 45, false}, {0, 60, true}, {0, 0, true}}},
      {"a late first tick sends at once", {{0, 300, true}, {-1, 0, false}, {0, 0, true}}},
      {"stamped past the due second and late", {{0, 0, true}, {7, 20, true}, {0, 0, true}}},
  };
  for (const Case& c : cases) {
    testing::LogLines logs(log::DEBUG);
    LoopDriver loop("tok", 42);
    uint32_t due = 0;
    int i = 0;
    for (const Step& s : c.steps) {
      // Before the first send due is 0, so steps count from start.
      const uint32_t t = (due == 0 ? start : due) + s.fromDue;
      const uint32_t now = t + s.late;
      EXPECT_EQ(loop.Tick(t, logs, now), s.sends) << c.name << ", step " << i;
      if (s.sends) {
        const uint32_t fromClock = NextDue(now, seed);
        // At 120 s or more of lateness, now rounds up to a minute at least 120 s after t's, so the
        // two windows of 60 seconds cannot overlap and the case really tells the clock from the
        // tick.
        if (s.late >= 120) {
          ASSERT_NE(fromClock, NextDue(t, seed)) << "the case shows nothing";
        }
        const time_t tt = fromClock;
        struct tm tm {};
        gmtime_r(&tt, &tm);
        char text[64];
        // The expected debug line is built from fromClock in UTC; when it matches, the next
        // check-in was scheduled from the clock, not from the tick's second.
        strftime(text, sizeof text, "[DEBUG] next checkin at %Y-%m-%d %H:%M:%S +0000 UTC", &tm);
        EXPECT_EQ(logs.Lines().back(), text) << c.name << ", step " << i;
        // The following steps count from the due second taken from the clock.
        due = fromClock;
      }
      i++;
    }
  }
}

TEST_F(CheckinTest, ReadOnlySendLogsOkWithTheWholeTable) {
  testing::LogLines logs(log::INFO);
  auto client = api_client::NewClient("tok");
  client->SetReadOnly(true);
  checkin::Setup("agent", "1.0", "b 1 sha", client.get());
  Send(7);
  // A read-only send logs exactly this one line.
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{"[INFO] checkin OK"}));
}

class CheckinServiceTest : public CheckinTest {
 protected:
  void SetUp() override {
    CheckinTest::SetUp();
    ASSERT_TRUE(svc_.Ok()) << "no fake service";
    // The build's last word, "0a1b2c", becomes the sha in the body.
    checkin::Setup("zr-pgsql-query", "1.2.3", "zr-pgsql-query 1.2.3 0a1b2c", svc_.client());
  }
  api_client::testing::Service svc_;
};

TEST_F(CheckinServiceTest, SendPostsTheTableAndLogsTheOutcome) {
  // Pcap is updated at start and sniffer.Run 30 s later; these become the two task ts values, and
  // start + 30 becomes the send ts.
  Update("Pcap", "OK", "");
  Clock().Advance(seconds(30));
  Update("sniffer.Run", "Warn", "slow <disk>");
  // 200 logs OK, 204 logs at INFO that the check-in failed, and 500 logs a WARN with the error
  // text, so only each line's prefix is compared.
  struct Case {
    nlohmann::json rule;
    std::string line;
  } cases[] = {
      {{{"status", 200}, {"reason", "OK"}}, "[INFO] checkin OK"},
      {{{"status", 204}, {"reason", "No Content"}, {"mode", "empty"}},
       "[INFO] checkin failed with http status 204 204 No Content"},
      {{{"status", 500}, {"reason", "Internal Server Error"}, {"body", "oops"}},
       "[WARN] checkin failed: HTTP Status Code: 500 Internal Server Error [sending "},
  };
  for (const Case& c : cases) {
    testing::LogLines logs(log::INFO);
    svc_.Fake().Answer(c.rule);
    Send(42);
    ASSERT_EQ(logs.Lines().size(), 1u);
    EXPECT_EQ(logs.Lines()[0].substr(0, c.line.size()), c.line);
  }
  const auto recs = svc_.Fake().Records();
  // Each of the three answers came from a separate recorded request.
  ASSERT_EQ(recs.size(), 3u);
  const nlohmann::json& rec = recs.back();
  EXPECT_EQ(rec["path"], "/v2/hosts/42/agents/zr-pgsql-query/checkin");
  const std::string body = api_client::testing::FakeService::Body(rec);
  const uint32_t start = 1609459200;
  EXPECT_EQ(body, platform::gofmt::Sprintf(
                      R"({"pid":%d,"version":"1.2.3","started":%d,"sha":"0a1b2c","ts":%d,"tasks":[)"
                      R"({"name":"Pcap","status":"OK","event":"","ts":%d},)"
                      R"({"name":"sniffer.Run","status":"Warn","event":"slow \u003cdisk\u003e","ts":%d}]})",
                      getpid(), start, start + 30, start, start + 30));
  // When that reader is available, it also checks the request path and the body.
  if (api_client::testing::GoReader::Get().Available()) {
    EXPECT_EQ(api_client::testing::GoReader::Get().Check("POST", rec["path"], body), "ok");
  }
}

TEST_F(CheckinServiceTest, StartupAndShutdownEvents) {
  testing::LogLines logs(log::INFO);
  SendStartupEvent(svc_.client(), 42, "zr-pgsql-query", "1.2.3");
  SendShutdownEvent(svc_.client(), 42, "zr-pgsql-query 1.2.3 stopped: signal received (interrupt)");
  // From here on every request is answered with 503, so both events fail.
  svc_.Fake().Answer({{"status", 503}, {"reason", "Service Unavailable"}});
  SendStartupEvent(svc_.client(), 42, "zr-pgsql-query", "1.2.3");
  SendShutdownEvent(svc_.client(), 42, "bye");
  const auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "[INFO] sent agent startup event to API");
  EXPECT_EQ(lines[1], "[INFO] sending shutdown event");
  EXPECT_EQ(lines[2], "[INFO] could not send agent startup event to API");
  EXPECT_EQ(lines[3], "[INFO] sending shutdown event");
  // A failed shutdown logs the error text, while a failed startup logs none; "sending shutdown
  // event" is logged whether or not the send works.
  EXPECT_EQ(lines[4].rfind("[INFO] could not send shutdown event: HTTP Status Code: 503 Service Unavailable", 0), 0u)
      << lines[4];
  const auto recs = svc_.Fake().Records();
  // The failed requests are recorded too, four in all; only the first two succeeded and are
  // checked.
  ASSERT_EQ(recs.size(), 4u);
  std::string uuids[2];
  for (int i = 0; i < 2; i++) {
    const nlohmann::json& rec = recs[i];
    EXPECT_EQ(rec["path"], "/v2/events");
    const std::string body = api_client::testing::FakeService::Body(rec);
    auto e = nlohmann::json::parse(body);
    EXPECT_EQ(e["type"], i == 0 ? "Agent Startup" : "Agent Shutdown");
    EXPECT_EQ(e["message"], i == 0 ? "zr-pgsql-query starting version 1.2.3"
                                   : "zr-pgsql-query 1.2.3 stopped: signal received (interrupt)");
    EXPECT_EQ(e["group"], "system");
    EXPECT_EQ(e["level"], "info");
    EXPECT_EQ(e["host"], 42);
    EXPECT_EQ(e["start"], 1609459200);
    uuids[i] = e["uuid"];
    // Each uuid is 32 lowercase hex digits, and the two events get different ones.
    EXPECT_EQ(uuids[i].size(), 32u);
    EXPECT_EQ(uuids[i].find_first_not_of("0123456789abcdef"), std::string::npos);
    if (api_client::testing::GoReader::Get().Available()) {
      EXPECT_EQ(api_client::testing::GoReader::Get().Check("POST", rec["path"], body), "ok");
    }
  }
  EXPECT_NE(uuids[0], uuids[1]);
}

}  // namespace
}  // namespace zr::agents::checkin
