#include "core/aggregator/sender.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/aggregator/encode.h"
#include "core/aggregator/testing_records.h"
#include "platform/net/testing_net.h"
#include "platform/sync/annotations.h"
#include "platform/sync/lock.h"
#include "testing/log_sink.h"

namespace zr::core::aggregator {
namespace {

using namespace std::chrono_literals;
using platform::clock::FakeClock;
using platform::clock::Time;
using telemetry::Sample;

struct FatalCalled {
  std::string text;
};

// Keeps every line; the fatal operations throw FatalCalled instead of ending the process.
class RecordingLogger final : public log::Logger {
 public:
  [[noreturn]] void Fatal(log::Args a) override { throw FatalCalled{log::PrintText(a)}; }
  [[noreturn]] void Fatalf(std::string_view f, log::Args a) override { throw FatalCalled{log::FormatText(f, a)}; }
  [[noreturn]] void Fatalln(log::Args a) override { throw FatalCalled{log::LineText(a)}; }
  [[noreturn]] void Panic(log::Args a) override { throw FatalCalled{log::PrintText(a)}; }
  [[noreturn]] void Panicf(std::string_view f, log::Args a) override { throw FatalCalled{log::FormatText(f, a)}; }
  [[noreturn]] void Panicln(log::Args a) override { throw FatalCalled{log::LineText(a)}; }
  void Print(log::Args a) override { Add(log::PrintText(a)); }
  void Printf(std::string_view f, log::Args a) override { Add(log::FormatText(f, a)); }
  void Println(log::Args a) override { Add(log::LineText(a)); }
  std::vector<std::string> Lines() {
    platform::sync::MutexLock l(mu_);
    return lines_;
  }

 private:
  void Add(std::string s) {
    platform::sync::MutexLock l(mu_);
    lines_.push_back(std::move(s));
  }
  platform::sync::BlockingMutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// Keeps every write with the clock's time; fails writes on request.
class RecordingClient final : public Client {
 public:
  RecordingClient(bool packet, platform::clock::Clock& clock) : packet_(packet), clock_(clock) {}
  std::string Addr() override { return "rec"; }
  Status Close() override {
    closed = true;
    return {};
  }
  bool IsPacketOriented() override { return packet_; }
  void Reset() override { resets++; }
  WriteResult Write(std::span<const uint8_t> buf) override {
    platform::sync::MutexLock l(mu_);
    writes_.emplace_back(clock_.Now(), std::vector<uint8_t>(buf.begin(), buf.end()));
    if (failNext) {
      failNext = false;
      return WriteResult{0, Error("boom"), false};
    }
    if (timeOutNext) {
      timeOutNext = false;
      return WriteResult{0, Error("stalled"), true};
    }
    if (shortNext) {
      shortNext = false;
      return WriteResult{buf.size() / 2, std::nullopt, false};
    }
    return WriteResult{buf.size(), std::nullopt, false};
  }
  std::vector<std::pair<Time, std::vector<uint8_t>>> Writes() {
    platform::sync::MutexLock l(mu_);
    return writes_;
  }
  std::vector<testing::ParsedRecord> Records() {
    std::vector<testing::ParsedRecord> out;
    for (const auto& [t, b] : Writes()) {
      auto r = testing::ParseRecord(b);
      EXPECT_TRUE(r) << "a record that does not parse";
      if (r) out.push_back(*r);
    }
    return out;
  }
  std::atomic<bool> failNext{false}, timeOutNext{false}, shortNext{false}, closed{false};
  std::atomic<int> resets{0};

 private:
  const bool packet_;
  platform::clock::Clock& clock_;
  platform::sync::BlockingMutex mu_;
  std::vector<std::pair<Time, std::vector<uint8_t>>> writes_ GUARDED_BY(mu_);
};

// Runs one sender on its own thread and counts its wake-ups, so the test steps the fake clock only
// once the sender has handled what it was given.
class Harness {
 public:
  explicit Harness(Time start = FakeClock::kDefaultStart) : clock(start), samples(platform::chan::Make<Sample>(400)) {
    opts.Clock = &clock;
    opts.OnWake = [this] {
      platform::sync::MutexLock l(mu_);
      wakes_++;
      cv_.notify_all();
    };
  }
  ~Harness() { Join(); }
  template <class F>
  void Run(F body) {
    thread_ = std::thread([this, body] { body(*this); });
  }
  void Join() {
    if (!thread_.joinable()) return;
    if (!closed_) samples->Close();
    closed_ = true;
    thread_.join();
  }
  // Waits until the sender has handled n wake-ups in all (a failure guard of 60 s, never a timing).
  void WaitWakes(int n) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    platform::sync::UniqueLock l(mu_);
    while (wakes_ < n) {
      if (cv_.wait_until(l, until) == std::cv_status::timeout) {
        ASSERT_GE(wakes_, n) << "sender stuck at " << wakes_ << " of " << n;
      }
    }
  }
  int Wakes() {
    platform::sync::MutexLock l(mu_);
    return wakes_;
  }
  // Sends a sample and waits until it is handled.
  void Send(Sample s) {
    const int n = Wakes() + 1;
    ASSERT_TRUE(samples->Send(std::move(s)));
    WaitWakes(n);
  }
  // Moves the clock to t, where exactly one timer is due, and waits until the sender handled it.
  void StepTo(Time t) {
    const int n = Wakes() + 1;
    clock.BlockUntilWaiters(1);
    clock.Set(t);
    WaitWakes(n);
  }

  FakeClock clock;
  SampleChan samples;
  SenderOptions opts;
  RecordingLogger logger;

 private:
  platform::sync::BlockingMutex mu_;
  platform::sync::CondVar cv_;
  int wakes_ GUARDED_BY(mu_) = 0;
  bool closed_ = false;
  std::thread thread_;
};

Sample Points(int n, uint32_t ts = 1609459200, std::string_view prefix = "p.") {
  Sample s = telemetry::NewSample(7, {ts});
  for (int i = 0; i < n; i++) s.Add(std::string(prefix) + std::to_string(i), i, 'g');
  return s;
}

const std::string kSelf = "agents.my_agent.metrics_sent.count";

TEST(SenderTest, SelfCountPointInEverySender) {
  using Loop = void (*)(const SampleChan&, log::Logger&, Client&, std::string_view, const SenderOptions&);
  struct Case {
    const char* name;
    Loop loop;
    bool packet;
  };
  const std::vector<Case> cases = {
      {"stream", &sendGobsToAggregatorStream, false},
      {"packet", &sendGobsToAggregatorPacket, true},
      {"text", &sendTextToAggregator, true},
  };
  for (const auto& c : cases) {
    Harness h;
    RecordingClient client(c.packet, h.clock);
    h.opts.Seed = 1;
    // Samples of an earlier second leave at once, so the packet sender needs no pacing here.
    ASSERT_TRUE(h.samples->Send(Points(0, 1)));
    ASSERT_TRUE(h.samples->Send(Points(5, 1)));
    h.Run([&](Harness& hh) { c.loop(hh.samples, hh.logger, client, "My Agent", hh.opts); });
    if (c.packet && std::string(c.name) == "packet") {
      h.clock.BlockUntilWaiters(1);  // the start offset
      h.clock.Advance(29ms);
    }
    h.WaitWakes(2);
    h.Join();
    const auto writes = client.Writes();
    ASSERT_EQ(writes.size(), 1u) << c.name << ": the empty sample writes nothing";
    if (std::string(c.name) == "text") {
      const std::string text(writes[0].second.begin(), writes[0].second.end());
      EXPECT_NE(text.find("7 " + kSelf + " 5 c\n"), std::string::npos) << text;
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6) << text;
    } else {
      auto recs = client.Records();
      ASSERT_EQ(recs.size(), 1u);
      ASSERT_EQ(recs[0].count, 6) << c.name;
      EXPECT_EQ(recs[0].host, 7u);
      EXPECT_EQ(recs[0].ts, 1u);
      int found = 0;
      for (const auto& p : recs[0].points) {
        if (p.name == kSelf) {
          found++;
          EXPECT_EQ(p.value, 5);
          EXPECT_EQ(p.kind, 'c');
        }
      }
      EXPECT_EQ(found, 1) << c.name;
    }
    const auto lines = h.logger.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("(exiting): cntMetrics=6  cntBytes="), std::string::npos) << lines.back();
  }
}

TEST(SenderTest, StreamReportsCountsErrorsAndDroppedNames) {
  Harness h;
  RecordingClient client(false, h.clock);
  h.Run([&](Harness& hh) { sendGobsToAggregatorStream(hh.samples, hh.logger, client, "", hh.opts); });
  Sample s = Points(2);
  s.Add(std::string(300, 'n'), 1, 'c');
  h.Send(std::move(s));
  client.failNext = true;
  h.Send(Points(1));
  client.shortNext = true;
  h.Send(Points(3));
  const Time start = FakeClock::kDefaultStart;
  h.StepTo(start + kReportPeriod);
  h.Send(Points(4));
  h.Join();
  EXPECT_EQ(client.resets, 2);
  const auto lines = h.logger.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // 2 + 1 + 3 points in 3 writes of 16 + 10 + 3 bytes per point (names "p.N").
  EXPECT_EQ(lines[0],
            "sendGobsToAggregatorStream(rec): cntMetrics=6  cntBytes=" + std::to_string(3 * 16 + 6 * 13) +
                "  cntWrites=3  cntWriteErrors=2  cntDropped=1 (last error: error sending gob (3 obs 55 bytes) to "
                "aggregator: sent 27 bytes)");
  EXPECT_EQ(lines[1],
            "sendGobsToAggregatorStream(rec) (exiting): cntMetrics=4  cntBytes=68  cntWrites=1  cntWriteErrors=0 (last "
            "error: <nil>)");
}

// The drop window follows from the write's TimedOut, not from the words of its error.
TEST(SenderTest, StreamDropsAfterAnyTimedOutWrite) {
  Harness h;
  RecordingClient client(false, h.clock);
  h.Run([&](Harness& hh) { sendGobsToAggregatorStream(hh.samples, hh.logger, client, "", hh.opts); });
  client.timeOutNext = true;
  h.Send(Points(1));
  h.Send(Points(2));  // within the window: dropped unwritten
  h.clock.Advance(kDropWindow);
  h.Send(Points(3));
  h.Join();
  EXPECT_EQ(client.Writes().size(), 2u);
  EXPECT_EQ(client.resets, 1);
  const auto lines = h.logger.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("cntMetrics=4  "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("cntWrites=2  cntWriteErrors=1  cntDropped=2 (last error: stalled)"), std::string::npos)
      << lines[0];
}

TEST(SenderTest, StreamDropsForTenSecondsAfterTimedOutWrite) {
  platform::net::testing::UnixListener l;
  l.Start();
  Harness h;
  UnixClient client(l.Path(), 20ms);  // the peer never reads
  h.Run([&](Harness& hh) { sendGobsToAggregatorStream(hh.samples, hh.logger, client, "", hh.opts); });
  std::vector<std::string> names;
  for (int i = 0; i < 25; i++) names.push_back(std::string(250, static_cast<char>('a' + i)));
  auto big = [&] {
    Sample s = telemetry::NewSample(1, {2});
    for (const auto& n : names) s.Add(n, 1, 'c');
    return s;  // 25 points of 260 bytes: one record of 6516 bytes
  };
  // Far more than any socket buffer: the writes stall, one times out, the rest are dropped.
  for (int i = 0; i < 400; i++) h.Send(big());
  const int first = l.Accept();
  ASSERT_GE(first, 0);
  // Within the window nothing is written; after it the sender dials again.
  h.clock.Advance(kDropWindow - 1ms);
  h.Send(big());
  h.clock.Advance(1ms);
  h.Send(Points(1));
  const int second = l.Accept();
  ASSERT_GE(second, 0) << "no new connection after the drop window";
  h.Join();
  const auto lines = h.logger.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("cntWriteErrors=1  cntDropped="), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("(last error: UnixClient.Write: timed out)"), std::string::npos) << lines[0];
  ::close(first);
  ::close(second);
}

// The pacing schedule: the sender wakes from its start offset exactly at a second's start, so its
// pacing timer fires at 29 ms steps of that second.
class PacketTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kSeed = 42;
  static Time Second() { return FakeClock::kDefaultStart + 10s; }
  static Time At(Duration d) { return Second() + d; }
  static uint32_t Ts() {
    return static_cast<uint32_t>(std::chrono::floor<std::chrono::seconds>(Second()).time_since_epoch().count());
  }
  PacketTest() : h(Second() - PacingOffset(kSeed)), client(true, h.clock) {
    h.opts.Seed = kSeed;
    h.Run([this](Harness& hh) { sendGobsToAggregatorPacket(hh.samples, hh.logger, client, "", hh.opts); });
    h.clock.BlockUntilWaiters(1);
    h.clock.Set(Second());
    h.clock.BlockUntilWaiters(1);  // parked with its pacing timer set from Second()
  }
  ~PacketTest() override { h.Join(); }  // the sender's last writes go to client
  size_t Writes() { return client.Writes().size(); }
  Harness h;
  RecordingClient client;
};

TEST_F(PacketTest, PacedDrainsFollowBurstAndDue) {
  h.StepTo(At(29ms));  // f = 29 ms: nothing
  h.StepTo(At(58ms));
  h.clock.Set(At(60ms));
  for (int i = 0; i < 10; i++) h.Send(Points(1, Ts()));
  EXPECT_EQ(Writes(), 0u);
  h.StepTo(At(87ms));  // burst 6, due 8
  EXPECT_EQ(Writes(), 6u);
  h.StepTo(At(116ms));  // due 12 - 6: the other 4
  EXPECT_EQ(Writes(), 10u);
  // A sample of an earlier second goes at once and leaves the queue alone.
  h.Send(Points(1, Ts()));
  h.Send(Points(1, Ts() - 1));
  EXPECT_EQ(Writes(), 11u);
  // At least one sample goes on every paced drain, however far it is ahead of its due.
  h.Send(Points(30, Ts()));
  h.Send(Points(30, Ts()));
  h.StepTo(At(145ms));  // due 16 - 10: the 1-point sample, then a 30-point one
  EXPECT_EQ(Writes(), 13u);
  h.StepTo(At(174ms));  // due 24 - 41 < 0: still one
  ASSERT_EQ(Writes(), 14u);
  EXPECT_EQ(client.Records().back().count, 30);
  for (const auto& [t, b] : client.Writes()) EXPECT_LE(b.size(), kPacketRecordCap);
}

TEST_F(PacketTest, LateArrivalReleasesQueueAndFeedsAverage) {
  h.StepTo(At(29ms));
  h.clock.Set(At(40ms));
  for (int i = 0; i < 1000; i++) h.Send(Points(1, Ts()));
  for (Duration t = 58ms; t <= 725ms; t += 29ms) h.StepTo(At(t));
  const size_t paced = Writes();
  ASSERT_GT(paced, 0u);
  ASSERT_LT(paced, 1000u) << "the queue must outlast the paced drains";
  // A sample at f = 740 ms: first every queued sample, then itself.
  h.clock.Set(At(740ms));
  h.Send(Points(1, Ts(), "late."));
  auto recs = client.Records();
  ASSERT_EQ(recs.size(), 1001u);
  EXPECT_EQ(recs.back().points[0].name, "late.0");
  // The average is now (1000 + 14 * 100) / 15 = 160, so the burst is (480 + 25) / 50 = 10 (it was 6).
  h.StepTo(At(754ms));
  h.StepTo(At(1001ms));  // one tick for all those missed, at f = 1 ms: nothing
  for (int i = 0; i < 30; i++) h.Send(Points(1, Ts() + 1));
  h.StepTo(At(1160ms));  // f = 160 ms: due = 131 / 725 * 160 = 28, the burst decides
  EXPECT_EQ(Writes(), 1001u + 10u);
}

TEST_F(PacketTest, CloseDrainsQueueBeforeExitLine) {
  h.clock.Set(At(5ms));
  for (int i = 0; i < 5; i++) h.Send(Points(2, Ts()));
  EXPECT_EQ(Writes(), 0u);
  h.Join();
  EXPECT_EQ(Writes(), 5u);
  const auto lines = h.logger.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "sendGobsToAggregatorPacket(rec) (exiting): cntMetrics=10  cntBytes=" +
                          std::to_string(5 * (16 + 2 * 13)) + "  cntWrites=5  cntWriteErrors=0 (last error: <nil>)");
}

TEST(SenderTest, TextDatagramsCarryWholeLines) {
  Harness h;
  RecordingClient client(true, h.clock);
  h.Run([&](Harness& hh) { sendTextToAggregator(hh.samples, hh.logger, client, "", hh.opts); });
  Sample s = telemetry::NewSample(0, {1});
  for (int i = 0; i < 7; i++) s.Add(std::string(95, 'm') + static_cast<char>('0' + i), 1, 'c');  // lines of 100 bytes
  h.Send(std::move(s));
  h.Join();
  const auto writes = client.Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].second.size(), 605u);
  EXPECT_NE(writes[0].second.back(), '\n');
  EXPECT_EQ(writes[1].second.size(), 101u);
  EXPECT_EQ(writes[1].second.back(), '\n');
}

TEST(SenderTest, ReportsAreWrittenAtLevelDisabled) {
  auto sink = std::make_shared<zr::testing::LogSink>();
  zr::log::LineWriter w(sink, 0);
  log::LineLogger logger(w);
  zr::log::SetLevel(zr::log::DISABLED);
  Harness h;
  RecordingClient client(true, h.clock);
  h.Run([&](Harness& hh) { sendTextToAggregator(hh.samples, logger, client, "", hh.opts); });
  h.Join();
  zr::log::SetLevel(zr::log::INFO);
  EXPECT_EQ(sink->Text(),
            "SendToAggregator(rec) (exiting): cntMetrics=0  cntBytes=0  cntWrites=0  cntWriteErrors=0 (last error: "
            "<nil>)\n");
}

TEST(SenderTest, StartAndEnd) {
  // A client that cannot be made is fatal.
  RecordingLogger logger;
  auto samples = platform::chan::Make<Sample>(4);
  try {
    SendGobsToAggregator(samples, nullptr, "127.0.0.1", "", logger);
    FAIL() << "not fatal";
  } catch (const FatalCalled& f) {
    EXPECT_EQ(f.text, "unable to create client for 127.0.0.1 : address 127.0.0.1: missing port in address\n");
  }
  try {
    SendToAggregator(samples, nullptr, "/run/aggr.sock", "", logger);
    FAIL() << "not fatal";
  } catch (const FatalCalled& f) {
    EXPECT_EQ(f.text, "unable to create client for /run/aggr.sock : text protocol needs a UDP address\n");
  }

  // The done signal comes after the client is closed: the peer has seen the end of the stream.
  platform::net::testing::UnixListener l;
  l.Start();
  auto done = platform::chan::Make<int>(0);
  std::thread t([&] { SendGobsToAggregator(samples, done, l.Path(), "a", logger); });
  ASSERT_TRUE(samples->Send(Points(1)));
  const int peer = l.Accept();
  auto rec = platform::net::testing::ReadN(peer, 16 + 13 + 10 + std::string("agents.a.metrics_sent.count").size());
  ASSERT_TRUE(testing::ParseRecord({reinterpret_cast<const uint8_t*>(rec.data()), rec.size()}));
  samples->Close();
  EXPECT_EQ(done->Recv(), std::optional<int>(1));
  EXPECT_EQ(platform::net::testing::ReadN(peer, 1), "");
  t.join();
  ::close(peer);
}

}  // namespace
}  // namespace zr::core::aggregator
