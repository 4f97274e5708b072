#include "agents/queryagent/sample_metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "agents/dbagent/settings.h"
#include "platform/io/io.h"
#include "testing/log_lines.h"

namespace zr::agents::queryagent {
namespace {

using namespace std::chrono_literals;
namespace chan = platform::chan;
namespace sniffer = proto::tcp::sniffer;
using core::telemetry::Sample;
using proto::pcap::stat::Stat;
using Points = std::map<std::string, std::pair<double, char>>;

Points Flat(const Sample& s) {
  Points p;
  for (const auto& [name, sp] : s.Points) p[name] = {sp.Value, static_cast<char>(sp.Type)};
  return p;
}

platform::clock::Time At(int64_t sec) { return platform::clock::Time(std::chrono::seconds(sec)); }

// A loop on a task of its own with its tick and stats channels.
struct Loop {
  TickChan ticks = chan::Make<platform::clock::Time>(0);
  StatsChan stats = chan::Make<Sample>(16);
  std::thread task;
  // One tick; the sample it gave.
  Sample Tick(int64_t sec) {
    EXPECT_TRUE(ticks->Send(At(sec)));
    auto s = stats->Recv();
    EXPECT_TRUE(s.has_value());
    return s ? std::move(*s) : Sample{};
  }
  // Ends the loop; true when nothing else was sent.
  bool End() {
    ticks->Close();
    task.join();
    return stats->Len() == 0;
  }
};

TEST(SampleSnifferEventsTest, CountsCodesAndTrackedConnections) {
  dbagent::AgentMetricName = "zr_pgsql_query";
  const std::string p = "agents.zr_pgsql_query.connections.";
  const std::vector<std::string> names = {"open.syn.tput",   "open.nosyn.tput",    "open.hint.tput",
                                          "close.fin.tput",  "close.rst.tput",     "close.lru.tput",
                                          "close.hint.tput", "close.decoder.tput", "encrypted.tput"};
  struct Case {
    std::vector<uint8_t> codes;
    std::map<std::string, double> nonzero;  // every other counter 0
    double tracked;
  };
  const Case cases[] = {
      {{1, 2, 3, 5}, {{"open.syn.tput", 1}, {"open.nosyn.tput", 1}, {"open.hint.tput", 1}, {"close.rst.tput", 1}}, 2},
      {{9}, {{"encrypted.tput", 1}}, 0},
      {{0, 10, 255}, {}, 0},
      // Closes of connections opened before the loop began: never below 0.
      {{4, 6, 7, 8, 1},
       {{"close.fin.tput", 1},
        {"close.lru.tput", 1},
        {"close.hint.tput", 1},
        {"close.decoder.tput", 1},
        {"open.syn.tput", 1}},
       0},
      {{1, 1, 1, 4}, {{"open.syn.tput", 3}, {"close.fin.tput", 1}}, 2},
  };
  for (const Case& c : cases) {
    for (bool dry : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "codes " << ::testing::PrintToString(c.codes) << " dry " << dry);
      Loop l;
      auto events = chan::Make<sniffer::ConnectionState>(0);  // each event is taken before the next send
      l.task = std::thread([&] { SampleSnifferEvents(events, l.ticks, l.stats, 42, dry); });
      for (uint8_t code : c.codes) ASSERT_TRUE(events->Send(static_cast<sniffer::ConnectionState>(code)));
      if (dry) {
        ASSERT_TRUE(l.ticks->Send(At(100)));
        EXPECT_TRUE(l.End());
        continue;
      }
      Sample s = l.Tick(100);
      EXPECT_EQ(s.Host, 42u);
      EXPECT_EQ(s.Timestamp.v, 100u);
      Points want;
      for (const auto& n : names) want[p + n] = {c.nonzero.count(n) ? c.nonzero.at(n) : 0, 'd'};
      want[p + "tracked.count"] = {c.tracked, 'g'};
      EXPECT_EQ(Flat(s), want);
      // Counters are cumulative: a second tick repeats them.
      EXPECT_EQ(Flat(l.Tick(101)), want);
      EXPECT_TRUE(l.End());
    }
  }
}

TEST(SampleSnifferEventsTest, ClosedEventsEndTheLoop) {
  Loop l;
  auto events = chan::Make<sniffer::ConnectionState>(0);
  l.task = std::thread([&] { SampleSnifferEvents(events, l.ticks, l.stats, 1, false); });
  events->Close();
  l.task.join();
}

// A scripted statistics source.
struct FakeSource {
  std::vector<Result<Stat>> reads;  // one per tick, in order
  size_t next = 0;
  bool alive = true;
  PacketStatsSource Source(uint64_t factor) {
    PacketStatsSource s;
    s.stats = [this]() -> Result<Stat> { return reads.at(next++); };
    s.global = [] { return std::pair<uint64_t, uint64_t>{1000, 3000}; };
    s.alive = [this] { return alive; };
    s.subsampleFactor = factor;
    return s;
  }
};

Stat Counts() {
  Stat st;
  st.Received = 10;
  st.Captured = 9;
  st.Dropped = 1;
  st.IfDropped = 2;
  st.ConnTracked = 3;
  return st;
}

TEST(SamplePacketStatsTest, DevicePointsHostBytesAndScaling) {
  const std::string d = "agents.all.libpcap.eth0_1.";
  const Points base = {{d + "packets_received.tput", {10, 'd'}},
                       {d + "packets_captured.tput", {9, 'd'}},
                       {d + "packets_dropped.tput", {1, 'd'}},
                       {d + "packets_ifdropped.tput", {2, 'd'}},
                       {d + "connections_tracked.count", {3, 'g'}}};
  Stat withErrs = Counts();
  withErrs.DecodeErr = {{"short", 4}, {"invtcp4", 5}};
  withErrs.TcpDropped = {{"duplicate", 6}};
  withErrs.TcpDroppedBytes = {{"duplicate", 600}};
  Points errs = base;
  errs[d + "packets_decerr_short.tput"] = {4, 'd'};
  errs[d + "packets_decerr_invtcp4.tput"] = {5, 'd'};
  errs[d + "tcp_dropped_duplicate.tput"] = {6, 'd'};
  errs[d + "tcp_dropped_bytes_duplicate.tput"] = {600, 'd'};
  struct Case {
    const char* name;
    Stat st;
    bool hostBytes, alive;
    uint64_t factor;
    Points want;
  };
  Points hostx1 = base, hostx4 = base;
  hostx1["host.status.bytes_received"] = {1000, 'd'};
  hostx1["host.status.bytes_sent"] = {3000, 'd'};
  hostx4["host.status.bytes_received"] = {4000, 'd'};
  hostx4["host.status.bytes_sent"] = {12000, 'd'};
  const Case cases[] = {
      {"no decode errors, no host bytes", Counts(), false, true, 1, base},
      {"decode errors and reassembly drops", withErrs, false, true, 1, errs},
      {"host bytes while alive", Counts(), true, true, 1, hostx1},
      {"host bytes scaled, packets not", Counts(), true, true, 4, hostx4},
      {"no host bytes while the aggregator is not alive", Counts(), true, false, 4, base},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource f;
    f.reads = {c.st};
    f.alive = c.alive;
    Loop l;
    l.task =
        std::thread([&] { SamplePacketStats("eth0:1", f.Source(c.factor), l.ticks, l.stats, 7, c.hostBytes, false); });
    Sample s = l.Tick(50);
    EXPECT_EQ(s.Host, 7u);
    EXPECT_EQ(s.Timestamp.v, 50u);
    EXPECT_EQ(Flat(s), c.want);
    EXPECT_TRUE(l.End());
  }
}

TEST(SamplePacketStatsTest, HostBytesFollowAliveness) {
  FakeSource f;
  f.reads = {Counts(), Counts(), Counts()};
  Loop l;
  l.task = std::thread([&] { SamplePacketStats("lo", f.Source(1), l.ticks, l.stats, 7, true, false); });
  EXPECT_EQ(l.Tick(1).Points.count("host.status.bytes_sent"), 1u);
  f.alive = false;
  EXPECT_EQ(l.Tick(2).Points.count("host.status.bytes_sent"), 0u);
  f.alive = true;
  EXPECT_EQ(l.Tick(3).Points.count("host.status.bytes_sent"), 1u);
  EXPECT_TRUE(l.End());
}

TEST(SamplePacketStatsTest, EndOfDataErrorsAndDryRun) {
  testing::LogLines log(log::WARN);
  FakeSource f;
  // Not registered yet (skipped), a read error (warned, skipped), a good read, then the sniffer is
  // gone: the loop ends without waiting for a further tick.
  f.reads = {Err(platform::io::EndOfData()), Err("pcap_stats failed"), Counts(), Err(platform::io::EndOfData())};
  Loop l;
  l.task = std::thread([&] { SamplePacketStats("lo", f.Source(1), l.ticks, l.stats, 7, false, false); });
  ASSERT_TRUE(l.ticks->Send(At(1)));
  ASSERT_TRUE(l.ticks->Send(At(2)));
  EXPECT_EQ(l.Tick(3).Timestamp.v, 3u);
  ASSERT_TRUE(l.ticks->Send(At(4)));
  l.task.join();
  EXPECT_EQ(l.stats->Len(), 0u);
  EXPECT_EQ(log.Texts("WARN"), std::vector<std::string>{"PacketStats:  pcap_stats failed"});

  FakeSource dry;
  dry.reads = {Counts(), Counts()};
  Loop d;
  d.task = std::thread([&] { SamplePacketStats("lo", dry.Source(1), d.ticks, d.stats, 7, true, true); });
  ASSERT_TRUE(d.ticks->Send(At(1)));
  ASSERT_TRUE(d.ticks->Send(At(2)));
  EXPECT_TRUE(d.End());
  EXPECT_EQ(dry.next, 2u);
}

TEST(SampleLoginFailureEventsTest, CountsPerTickAndEndsOnClose) {
  const Points zeros = {
      {"host.auth.blocked.tput", {0, 'g'}}, {"host.auth.failure.tput", {0, 'g'}}, {"host.auth.other.tput", {0, 'g'}}};
  auto events = chan::Make<LoginEvent>(0);
  SetLoginEvents(events);
  chan::Signal done;
  Loop l;
  l.task = std::thread([&] { SampleLoginFailureEvents(l.ticks, l.stats, 9, false, &done); });
  EXPECT_EQ(Flat(l.Tick(1)), zeros);
  for (LoginEvent e : {0, 1, 2, 7}) ASSERT_TRUE(events->Send(e));
  EXPECT_EQ(Flat(l.Tick(2)), (Points{{"host.auth.blocked.tput", {1, 'g'}},
                                     {"host.auth.failure.tput", {1, 'g'}},
                                     {"host.auth.other.tput", {2, 'g'}}}));
  EXPECT_EQ(Flat(l.Tick(3)), zeros);
  events->Close();
  done.Wait();
  l.task.join();
  EXPECT_EQ(LoginEvents(), nullptr);

  // Ticks closing end it without closing done; under dry-run nothing is sent.
  SetLoginEvents(chan::Make<LoginEvent>(64));
  chan::Signal done2;
  Loop d;
  d.task = std::thread([&] { SampleLoginFailureEvents(d.ticks, d.stats, 9, true, &done2); });
  ASSERT_TRUE(d.ticks->Send(At(1)));
  EXPECT_TRUE(d.End());
  EXPECT_FALSE(done2.IsClosed());
  EXPECT_NE(LoginEvents(), nullptr);
  SetLoginEvents(nullptr);
}

TEST(SampleSynResponseEventsTest, CountsAndMicroseconds) {
  auto durations = chan::Make<platform::clock::Duration>(0);
  Loop l;
  l.task = std::thread([&] { SampleSynResponseEvents(durations, l.ticks, l.stats, 9, false); });
  for (auto d : {platform::clock::Duration(2500ns), platform::clock::Duration(0), platform::clock::Duration(-5)})
    ASSERT_TRUE(durations->Send(d));
  EXPECT_EQ(Flat(l.Tick(1)), (Points{{"host.connections.tput", {3, 'g'}}, {"host.connections.time_us", {4, 'g'}}}));
  EXPECT_EQ(Flat(l.Tick(2)), (Points{{"host.connections.tput", {0, 'g'}}, {"host.connections.time_us", {0, 'g'}}}));
  EXPECT_TRUE(l.End());
}

}  // namespace
}  // namespace zr::agents::queryagent
