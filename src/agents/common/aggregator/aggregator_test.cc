/*
 * Runs the aggregator task body on its own thread with a fake clock, steps its 300 ms probe waits,
 * and reads the log to see which address it chose. The tests cover the fallback to UDP after the
 * probe window, a UNIX listener that starts during the window, the text protocol skipping a UNIX
 * path, CheckAddresses' messages, and the fatal end when nothing works. LogCapture points the
 * log's line writer at an in-memory sink, then restores stderr with date and time.
 */
#include "agents/common/aggregator/aggregator.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "agents/checkin/checkin.h"
#include "core/aggregator/testing_records.h"
#include "log/log.h"
#include "log/testing_log.h"
#include "platform/net/testing_net.h"

namespace zr::agents::common::aggregator {
namespace {

using namespace std::chrono_literals;
using platform::clock::FakeClock;
using platform::net::testing::ReadN;
using platform::net::testing::UdpReceiver;
using platform::net::testing::UnixListener;

// Points the log's line writer at a sink for the test's length.
class LogCapture {
 public:
  // Flags 0 write no date or time prefix, so lines can be matched exactly.
  LogCapture() : sink_(std::make_shared<zr::log::Sink>()) { zr::log::OutputLogger().SetOutput(sink_, 0); }
  ~LogCapture() {
    zr::log::OutputLogger().SetOutput(std::make_shared<zr::log::StderrDestination>(),
                                      zr::log::LineWriter::kDate | zr::log::LineWriter::kTime);
  }
  std::string Text() {
    std::string t;
    for (const auto& w : sink_->Writes()) t += w;
    return t;
  }
  bool Has(std::string_view s) { return Text().find(s) != std::string::npos; }

 private:
  std::shared_ptr<zr::log::Sink> sink_;
};

using core::telemetry::Sample;

// Runs the task body on its own thread with a fake clock.
struct BodyRun {
  // samples holds up to 400 samples, while done is unbuffered; the thread copies the addresses and
  // the channel handles.
  BodyRun(std::vector<std::string> addresses, bool binary) : samples(platform::chan::Make<Sample>(400)) {
    opts.Clock = &clock;
    opts.Seed = 3;
    done = platform::chan::Make<int>(0);
    thread = std::thread([=, this] { SendToAggregator(addresses, binary, "agent", samples, done, opts); });
  }
  // Steps the probe's 300 ms waits until the log says which address is used; returns the steps.
  int StepUntil(LogCapture& log, std::string_view line, const std::function<void(int)>& each = {}) {
    // Each step waits for the body to sleep on the clock, then checks the log, runs the hook and
    // advances 300 ms; the result is the number of advances made before the line appeared, with a
    // limit of 100.
    for (int steps = 0; steps < 100; steps++) {
      clock.BlockUntilWaiters(1);
      if (log.Has(line)) return steps;
      if (each) each(steps);
      clock.Advance(kProbeRetry);
    }
    ADD_FAILURE() << "never logged " << line << "; log: " << log.Text();
    return -1;
  }
  void Finish() {
    // Closing samples ends the sender, which then reports 1 on done.
    samples->Close();
    EXPECT_EQ(done->Recv(), std::optional<int>(1));
    thread.join();
  }
  FakeClock clock;
  core::aggregator::SenderOptions opts;
  SampleChan samples;
  DoneChan done;
  std::thread thread;
};

core::telemetry::Sample OnePoint() {
  auto s = core::telemetry::NewSample(7, {100});
  s.Add("a.b", 1.5, 'g');
  return s;
}

TEST(AggregatorProbeTest, DefaultListFallsBackToUdpAfterFourSeconds) {
  checkin::ResetForTest();
  LogCapture log;
  UnixListener absent;  // its path never listens
  UdpReceiver udp;
  BodyRun r({absent.Path(), udp.Addr()}, true);
  // Tries at 0, 0.3 ... 3.9 s each wait 300 ms; the one at 4.2 s gives up.
  EXPECT_EQ(r.StepUntil(log, "Using aggregator URI " + udp.Addr()), 14);
  const std::string text = log.Text();
  const std::string ignoring = "Ignoring aggregator URI " + absent.Path() + ": UnixClient.Write: cannot connect\n";
  EXPECT_NE(text.find(ignoring), std::string::npos) << text;
  EXPECT_EQ(text.find("Ignoring"), text.rfind("Ignoring")) << "logged once";
  // The packet sender: past its start offset, a sample of an earlier second goes at once.
  r.clock.Advance(29ms);
  ASSERT_TRUE(r.samples->Send(OnePoint()));
  char buf[600];
  // The probe's empty write arrives first, as a zero-length datagram.
  EXPECT_EQ(udp.Recv(buf, sizeof buf), 0) << "the probe's empty datagram";
  const ssize_t n = udp.Recv(buf, sizeof buf);
  ASSERT_GT(n, 0);
  auto rec = core::aggregator::testing::ParseRecord({reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n)});
  ASSERT_TRUE(rec);
  // The sample's point plus the sender's own metrics_sent counter, as the text test's lines show.
  ASSERT_EQ(rec->count, 2);
  r.Finish();
  EXPECT_TRUE(log.Has("sendGobsToAggregatorPacket(" + udp.Addr() + ") (exiting): cntMetrics=2"));
  // Update returns ExitedOK for "Exited" only if the stored status was not an error, so the guard
  // recorded a normal exit.
  EXPECT_EQ(checkin::Update(kCheckinName, checkin::kExited, ""), checkin::kExitedOK) << "it ended well";
}

TEST(AggregatorProbeTest, ListenerAppearingAtTwoSecondsIsUsed) {
  LogCapture log;
  UnixListener l;
  UdpReceiver udp;
  BodyRun r({l.Path(), udp.Addr()}, true);
  // The hook at step 7 runs at 2.1 s, before the eighth advance, so the probe at 2.4 s succeeds
  // after 8 advances.
  const int steps = r.StepUntil(log, "Using aggregator URI " + l.Path() + "\n", [&](int step) {
    if (step == 7) l.Start();  // 2.1 s
  });
  EXPECT_EQ(steps, 8);
  EXPECT_FALSE(log.Has("Ignoring"));
  ASSERT_TRUE(r.samples->Send(OnePoint()));
  // The first accepted connection is the probe's; it is already closed, so the read returns
  // nothing.
  const int probe = l.Accept();  // the probe's own connection, closed at once
  EXPECT_EQ(ReadN(probe, 1), "");
  const int peer = l.Accept();
  const std::string rec = ReadN(peer, 16 + 13 + 10 + std::string("agents.agent.metrics_sent.count").size());
  EXPECT_TRUE(core::aggregator::testing::ParseRecord({reinterpret_cast<const uint8_t*>(rec.data()), rec.size()}));
  r.Finish();
  ::close(probe);
  ::close(peer);
}

TEST(AggregatorProbeTest, TextSkipsUnixPathAtOnce) {
  LogCapture log;
  UnixListener l;
  l.Start();
  UdpReceiver udp;
  BodyRun r({l.Path(), udp.Addr()}, false);
  EXPECT_EQ(r.StepUntil(log, "Using aggregator URI " + udp.Addr()), 0);
  EXPECT_TRUE(log.Has("Ignoring aggregator URI " + l.Path() + ": text protocol needs a UDP address\n"));
  ASSERT_TRUE(r.samples->Send(OnePoint()));
  char buf[600];
  EXPECT_EQ(udp.Recv(buf, sizeof buf), 0) << "the probe's empty datagram";
  const ssize_t n = udp.Recv(buf, sizeof buf);
  ASSERT_GT(n, 0);
  const std::string text(buf, static_cast<size_t>(n));
  // The order of the two lines is not fixed.
  EXPECT_TRUE(text == "7 a.b 1.5 g\n7 agents.agent.metrics_sent.count 1 c\n" ||
              text == "7 agents.agent.metrics_sent.count 1 c\n7 a.b 1.5 g\n")
      << text;
  r.Finish();
}

// The configuration step refuses, before any capture, a list the sender could never use.
TEST(AggregatorAddressesTest, ListsThatCanNeverServe) {
  // 108 bytes, one more than the limit; its first 107 bytes still fit.
  const std::string longPath = "/" + std::string(107, 'p');
  struct Case {
    std::vector<std::string> list;
    bool binary;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{"/run/zorvane/zr-aggregator/ipc.gob", "127.0.0.1:8034"}, true, std::nullopt},
      {{"/run/zorvane/zr-aggregator/ipc.gob", "127.0.0.1:8034"}, false, std::nullopt},
      {{"aggregator.invalid:8034", "[::1]:domain"}, false, std::nullopt},  // names are not resolved here
      {{std::string(core::aggregator::kDummyAddress)}, false, std::nullopt},
      {{longPath.substr(0, 107)}, true, std::nullopt},
      {{"/run/zr.sock"}, false, "the text protocol needs a UDP address"},
      {{"/run/zr.sock", "127.0.0.1"}, true, "address 127.0.0.1: missing port in address"},
      {{"127.0.0.1:80344"}, true, "address 80344: invalid port"},
      {{"::1:8034"}, true, "address ::1:8034: too many colons in address"},
      {{"localhost:no-such-service"}, true, "address udp/no-such-service: unknown port"},
      {{"127.0.0.1:"}, true, "address udp/: unknown port"},
      {{"relative.sock"}, true, "address relative.sock: missing port in address"},
      {{longPath}, true, "address " + longPath + ": UNIX socket path longer than 107 bytes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckAddresses(c.list, c.binary), c.want) << ::testing::PrintToString(c.list) << " " << c.binary;
  }
}

TEST(AggregatorProbeDeathTest, NoValidAddressEndsWithStatusOne) {
  // "threadsafe" runs the death test in a freshly started copy of the binary, so the detached
  // stepper thread lives only in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FakeClock clock;
        std::thread stepper([&] {
          for (;;) {
            clock.BlockUntilWaiters(1);
            clock.Advance(kProbeRetry);
          }
        });
        stepper.detach();
        core::aggregator::SenderOptions opts;
        opts.Clock = &clock;
        SendToAggregator({"127.0.0.1", "/nonexistent/dir/sock"}, true, "",
                         platform::chan::Make<core::telemetry::Sample>(1), nullptr, opts);
      },
      ::testing::ExitedWithCode(1), "No valid aggregator URIs");
}

}  // namespace
}  // namespace zr::agents::common::aggregator
