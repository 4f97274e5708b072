#include "agents/proto/tcp/sniffer/sniffer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include <unistd.h>

#include "agents/proto/pcap/testing_pcap.h"
#include "agents/proto/tcp/sniffer/testing_handler.h"
#include "agents/proto/tcp/sniffer/testing_source.h"
#include "platform/io/io.h"
#include "testing/log_lines.h"

namespace zr::agents::proto::tcp::sniffer {
namespace {

using fixtures::C;
using fixtures::Pkt;
using fixtures::Recorder;
using fixtures::Rig;
using fixtures::S;
using pcap::pkt::kFlagACK;
using pcap::pkt::kFlagFIN;
using pcap::pkt::kFlagPSH;
using pcap::pkt::kFlagRST;
using pcap::pkt::kFlagSYN;
using pcap::pkt::TcpPacket;
using Log = std::vector<std::string>;
using namespace std::chrono_literals;

const std::string A = "10.0.0.5:40000", B = "10.0.0.6:40000", Cc = "10.0.0.7:40000";

TEST(Sniffer, LruEvictionAtTheConnectionLimit) {
  Rig rig({C(A, 100, 7, "a"), C(B, 100, 7, "b"), C(Cc, 100, 7, "c")});
  ASSERT_TRUE(rig.sniffer->Run(2).has_value());
  EXPECT_EQ(rig.Events(), (std::vector<int>{ConnOpenNoSyn, ConnOpenNoSyn, ConnCloseLru, ConnOpenNoSyn}));
  ASSERT_EQ(rig.factory.made.size(), 3u);
  EXPECT_EQ(rig.factory.made[0]->Log(), (Log{"reset", "req 'a'", "clear"}));
  EXPECT_TRUE(rig.source->closed);
}

// At the limit the least recently used connection goes, however the order came about: a connection
// used again from the front, the middle or the back, or closed from any of those places.
TEST(Sniffer, EvictsTheLeastRecentlyUsed) {
  struct Case {
    const char* name;
    std::string steps;        // a client's letter: a request from it; '-' and a letter: its close by both FINs
    std::set<size_t> closed;  // the handlers closed by the end, in the order they were made
  };
  const Case cases[] = {
      {"none used again", "abcd", {0}},
      {"back used again", "abccd", {0}},
      {"middle then front used again", "abcbad", {2}},
      {"middle used again", "abcbde", {0, 2}},
      {"front closed", "abc-ade", {0, 1}},
      {"middle closed", "abc-bde", {0, 1}},
      {"back closed", "abc-cdefg", {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    std::vector<Pkt> pkts;
    std::map<char, uint32_t> seq;
    for (size_t i = 0; i < c.steps.size(); i++) {
      const bool close = c.steps[i] == '-';
      const char who = c.steps[close ? ++i : i];
      const std::string ep = std::string("10.0.3.") + std::to_string(who - 'a' + 1) + ":40000";
      uint32_t& next = seq.try_emplace(who, 100).first->second;
      if (close) {
        pkts.push_back(C(ep, next, 7, "", kFlagFIN | kFlagACK));
        pkts.push_back(S(ep, 7, next + 1, "", kFlagFIN | kFlagACK));
      } else {
        pkts.push_back(C(ep, next++, 7, "q"));
      }
    }
    pkts.push_back(S("10.0.3.99:40000", 7, 100, "z"));  // ignored: the hook before it looks at the handlers
    Rig rig(pkts);
    std::set<size_t> closed;
    rig.source->hooks[pkts.size() - 1] = [&] {
      for (size_t i = 0; i < rig.factory.made.size(); i++) {
        const Log l = rig.factory.made[i]->Log();
        if (std::find(l.begin(), l.end(), "clear") != l.end()) closed.insert(i);
      }
    };
    ASSERT_TRUE(rig.sniffer->Run(3).has_value()) << c.name;
    EXPECT_EQ(closed, c.closed) << c.name;
  }
}

TEST(Sniffer, PureAcksRefreshOnlyAWaitingClient) {
  // A's pure ACK refreshes it while its last payload was a request, so B is evicted; once A's
  // last payload was a response, its ACK does not, and A goes.
  for (bool waiting : {true, false}) {
    std::vector<Pkt> pkts = {C(A, 100, 7, "a"), C(B, 100, 7, "b")};
    if (!waiting) pkts.push_back(S(A, 7, 101, "r"));
    if (!waiting) pkts.push_back(S(B, 7, 101, "r"));
    pkts.push_back(C(A, 101, waiting ? 7 : 8, "", kFlagACK));
    pkts.push_back(C(Cc, 100, 7, "c"));
    // The survivor speaks again: still tracked, it needs no new handler.
    pkts.push_back(waiting ? C(A, 101, 7, "z") : C(B, 101, 8, "z"));
    Rig rig(pkts);
    ASSERT_TRUE(rig.sniffer->Run(2).has_value());
    ASSERT_EQ(rig.factory.made.size(), 3u) << waiting;
    // The ACK never reached A's handler.
    for (const auto& l : rig.factory.made[0]->Log()) EXPECT_EQ(l.find("''"), std::string::npos);
    const std::vector<int> ev = rig.Events();
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[2], ConnCloseLru);
    const Log survivor = rig.factory.made[waiting ? 0 : 1]->Log();
    EXPECT_NE(std::find(survivor.begin(), survivor.end(), "req 'z'"), survivor.end()) << waiting;
  }
}

TEST(Sniffer, OpeningAndClosingEvents) {
  struct Case {
    const char* name;
    std::vector<Pkt> pkts;
    std::vector<int> events;
  };
  const Case cases[] = {
      {"client syn", {C(A, 99, 0, "", kFlagSYN)}, {ConnOpenSyn}},
      {"server syn-ack", {S(A, 6, 100, "", kFlagSYN | kFlagACK)}, {ConnOpenNoSyn}},
      {"untracked server data", {S(A, 7, 100, "x")}, {}},
      {"untracked pure ack", {C(A, 100, 7, "", kFlagACK)}, {}},
      {"fin and rst",
       {C(A, 100, 7, "a"), C(A, 101, 7, "", kFlagFIN | kFlagRST | kFlagACK)},
       {ConnOpenNoSyn, ConnCloseFin}},
      {"rst", {C(A, 100, 7, "a"), S(A, 7, 101, "", kFlagRST)}, {ConnOpenNoSyn, ConnCloseRst}},
      {"fin of untracked", {C(A, 100, 7, "", kFlagFIN | kFlagACK)}, {}},
      {"ports differ", {C("10.0.0.5:1", 100, 7, "a"), C("10.0.0.5:2", 100, 7, "a")}, {ConnOpenNoSyn, ConnOpenNoSyn}},
      {"ipv6 folding to one key",
       {C("[2001:db8::1]:7", 100, 7, "a"), C("[2001:db8:0:1:0:1:0:101]:7", 100, 7, "a")},
       {ConnOpenNoSyn}},
  };
  for (const auto& c : cases) {
    Rig rig(c.pkts);
    ASSERT_TRUE(rig.sniffer->Run(10).has_value());
    EXPECT_EQ(rig.Events(), c.events) << c.name;
  }
}

// A packet to any watched bind is a request, however many binds the device has and in whatever
// order they were given.
TEST(Sniffer, RequestsToAnyOfManyBinds) {
  for (int others : {0, 3, 20}) {
    Rig rig({C(A, 100, 7, "a"), C("[2001:db8::7]:40000", 100, 7, "b")});
    std::vector<TcpAddr> binds;
    for (int i = 0; i < others; i++) binds.push_back(TcpAddr{{10, 0, 0, static_cast<uint8_t>(200 - i)}, 5432 + i});
    // The watched server's binds stand in the middle of the list, against any sorting.
    binds.insert(binds.begin() + others / 2, rig.sniffer->bindings.begin(), rig.sniffer->bindings.end());
    rig.sniffer->bindings = binds;
    ASSERT_TRUE(rig.sniffer->Run(10).has_value());
    EXPECT_EQ(rig.Events(), (std::vector<int>{ConnOpenNoSyn, ConnOpenNoSyn})) << others;
    ASSERT_EQ(rig.factory.made.size(), 2u) << others;
    EXPECT_EQ(rig.factory.made[0]->Log(), (Log{"reset", "req 'a'", "clear"})) << others;
    EXPECT_EQ(rig.factory.made[1]->Log(), (Log{"reset", "req 'b'", "clear"})) << others;
  }
}

// With a single watched bind, only packets to that very address and port are requests.
TEST(Sniffer, SoleBindMatchesItsAddressAndPort) {
  struct Case {
    TcpAddr bind;
    size_t connections;
  };
  const Case cases[] = {
      {{{10, 0, 0, 1}, 5432}, 1},
      {{{10, 0, 0, 1}, 5433}, 0},
      {{{10, 0, 0, 2}, 5432}, 0},
  };
  for (const Case& c : cases) {
    Rig rig({C(A, 100, 7, "a"), S(A, 7, 101, "b")});
    rig.sniffer->bindings = {c.bind};
    ASSERT_TRUE(rig.sniffer->Run(10).has_value());
    ASSERT_EQ(rig.factory.made.size(), c.connections) << c.bind.Port;
    if (c.connections == 1) {
      EXPECT_EQ(rig.factory.made[0]->Log(), (Log{"reset", "req 'a'", "resp 'b'", "clear"}));
    }
  }
}

TEST(Sniffer, ManyClientsEachReachTheirOwnHandler) {
  // More clients than the lookup index has slots, so slots are shared; every second one is reset and
  // comes back on the same endpoints as a new connection.
  constexpr int kClients = 3000;
  auto ep = [](int i) { return "10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1) + ":40000"; };
  auto end = [](int i) { return static_cast<uint32_t>(100 + 1 + std::to_string(i).size()); };
  std::vector<Pkt> pkts;
  for (int i = 0; i < kClients; i++) pkts.push_back(C(ep(i), 100, 7, "q" + std::to_string(i)));
  for (int i = 0; i < kClients; i += 2) pkts.push_back(S(ep(i), 7, end(i), "", kFlagRST));
  for (int i = 0; i < kClients; i++)
    pkts.push_back(i % 2 ? C(ep(i), end(i), 7, "m" + std::to_string(i)) : C(ep(i), 5000, 7, "n" + std::to_string(i)));
  Rig rig(pkts);
  rig.sniffer->ConnectionEvent = nullptr;
  ASSERT_TRUE(rig.sniffer->Run(2 * kClients).has_value());
  ASSERT_EQ(rig.factory.made.size(), size_t{kClients + kClients / 2});
  auto requests = [&](size_t h) {
    Log out;
    for (const auto& l : rig.factory.made[h]->Log())
      if (l.rfind("req '", 0) == 0) out.push_back(l);
    return out;
  };
  for (int i = 0; i < kClients; i++) {
    const std::string n = std::to_string(i);
    if (i % 2) {
      EXPECT_EQ(requests(i), (Log{"req 'q" + n + "'", "req 'm" + n + "'"})) << i;
    } else {
      EXPECT_EQ(requests(i), (Log{"req 'q" + n + "'"})) << i;
      EXPECT_EQ(requests(kClients + i / 2), (Log{"req 'n" + n + "'"})) << i;
    }
  }
}

TEST(Sniffer, Ipv6HashFoldsTheAddress) {
  uint8_t a[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  uint8_t b[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  EXPECT_EQ(ipv6hash48(a), 0x20010db80001ull);
  EXPECT_NE(ipv6hash48(a), ipv6hash48(b));
  uint8_t c[16] = {0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // bits 47-40: b0^b6^b10 ... bits 7-0: b5^(b8+b9)^b15
  EXPECT_EQ(ipv6hash48(c), (uint64_t(1 ^ 5) << 40) | (uint64_t(2 ^ 6) << 32) | (uint64_t(3 ^ 7) << 24) |
                               (uint64_t(4 ^ 8) << 16) | (uint64_t(0 ^ 3 ^ 9) << 8) | uint64_t(0 ^ 7 ^ 10));
  // Binds and packets pack alike; a v4-mapped bind is an IPv4 key.
  TcpAddr v4{{10, 0, 0, 1}, 5432};
  TcpAddr mapped{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}, 5432};
  EXPECT_EQ(EndpointKey(v4), EndpointKey(mapped));
  EXPECT_EQ(EndpointKey(v4), (uint64_t(0x0100000a) << 16) | 5432);
}

TEST(Sniffer, HalfClose) {
  const uint16_t fin = kFlagFIN | kFlagACK;
  struct Case {
    const char* name;
    std::vector<Pkt> pkts;
    std::vector<int> events;
    Log calls;  // of the first handler
  };
  const Case cases[] = {
      {"answers after the client's FIN are filed; the second FIN closes",
       {C(A, 100, 7, "q1"), C(A, 102, 7, "", fin), S(A, 7, 103, "r1"), S(A, 9, 103, "", fin), S(A, 10, 103, "x")},
       {ConnOpenNoSyn, ConnCloseFin},
       {"reset", "req 'q1'", "resp 'r1'", "clear"}},
      {"data after the server's FIN is filed",
       {C(A, 100, 7, "q"), S(A, 7, 101, "", fin), C(A, 101, 8, "q2")},
       {ConnOpenNoSyn},
       {"reset", "req 'q'", "reset", "req 'q2'", "clear"}},
      {"repeated FINs are dropped",
       {C(A, 100, 7, "q"), C(A, 101, 7, "", fin), C(A, 101, 7, "", fin), S(A, 7, 102, "r")},
       {ConnOpenNoSyn},
       {"reset", "req 'q'", "resp 'r'", "clear"}},
      {"RST after one FIN closes",
       {C(A, 100, 7, "q"), C(A, 101, 7, "", fin), S(A, 7, 102, "", kFlagRST)},
       {ConnOpenNoSyn, ConnCloseRst},
       {"reset", "req 'q'", "clear"}},
      {"a segment resent after the close starts no new connection",
       {C(A, 100, 7, "q"), C(A, 101, 7, "", fin), S(A, 7, 102, "r"), S(A, 8, 102, "", fin), C(A, 100, 7, "q"),
        S(A, 7, 101, "", kFlagSYN | kFlagACK)},
       {ConnOpenNoSyn, ConnCloseFin},
       {"reset", "req 'q'", "resp 'r'", "clear"}},
      {"the client's own SYN resent on a half-closed connection ends nothing",
       {C(A, 100, 7, "q"), S(A, 7, 101, "", fin), C(A, 99, 0, "", kFlagSYN), C(A, 101, 8, "q2")},
       {ConnOpenNoSyn},
       {"reset", "req 'q'", "reset", "req 'q2'", "clear"}},
      {"a new SYN on half-closed endpoints ends the old connection",
       {C(A, 100, 7, "q"), C(A, 101, 7, "", fin), C(A, 5000, 0, "", kFlagSYN)},
       {ConnOpenNoSyn, ConnCloseFin, ConnOpenSyn},
       {"reset", "req 'q'", "clear"}},
  };
  for (const auto& c : cases) {
    Rig rig(c.pkts);
    ASSERT_TRUE(rig.sniffer->Run(10).has_value());
    EXPECT_EQ(rig.Events(), c.events) << c.name;
    ASSERT_FALSE(rig.factory.made.empty()) << c.name;
    EXPECT_EQ(rig.factory.made[0]->Log(), c.calls) << c.name;
  }
}

// An evicted connection whose client speaks on gets a new handler, but what the server sent before
// stays taken: its resends are stale there too, and only new bytes are handed.
TEST(Sniffer, ClientBytesAfterAnEvictionCarryTheConnectionOn) {
  Rig rig({C(A, 100, 7, "q"), S(A, 7, 101, "rr"), C(B, 100, 7, "b"), C(A, 101, 9, "q2"), S(A, 8, 103, "r"),
           S(A, 9, 103, "s")});
  ASSERT_TRUE(rig.sniffer->Run(1).has_value());
  ASSERT_EQ(rig.factory.made.size(), 3u);
  EXPECT_EQ(rig.factory.made[0]->Log(), (Log{"reset", "req 'q'", "resp 'rr'", "clear"}));
  EXPECT_EQ(rig.factory.made[2]->Log(), (Log{"reset", "req 'q2'", "resp 's'", "clear"}));
}

// A client SYN captured after the SYN-ACK that answers it opens that same connection: the server's
// bytes buffered behind a gap wait for it and come out whole, in order.
TEST(Sniffer, SynCapturedAfterItsSynAckStartsNothingNew) {
  const uint16_t synAck = kFlagSYN | kFlagACK;
  Rig rig({S(A, 6, 100, "", synAck), S(A, 9, 100, "cd"), C(A, 99, 0, "", kFlagSYN), S(A, 7, 100, "ab")});
  ASSERT_TRUE(rig.sniffer->Run(10).has_value());
  ASSERT_EQ(rig.factory.made.size(), 1u);
  EXPECT_EQ(rig.factory.made[0]->Log(), (Log{"clear", "resp 'abcd'", "clear"}));
}

TEST(Sniffer, DropsAreReportedWithThePacketStats) {
  Rig rig({C(A, 100, 7, "q1"), S(A, 7, 102, "r1"), C(A, 102, 9, "q2"), C(A, 100, 7, "q1"), C(A, 102, 9, "q2")});
  std::optional<pcap::stat::Stat> seen;
  rig.source->hooks[4] = [&] { seen = *rig.sniffer->GetPacketStats(); };
  ASSERT_TRUE(rig.sniffer->Run(10).has_value());
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->TcpDropped, (std::map<std::string, uint64_t>{{"stale_retransmission", 1}}));
  EXPECT_EQ(seen->TcpDroppedBytes, (std::map<std::string, uint64_t>{{"stale_retransmission", 2}}));
  EXPECT_EQ(rig.sniffer->Drops().segments[static_cast<int>(DropReason::StaleRetransmission)], 2u);
}

TEST(Sniffer, PayloadOnAHalfClosingFinIsFiled) {
  // A client that shuts its side while its last bytes still wait in its send buffer sends them
  // with the FIN.
  Rig rig({C(A, 100, 7, "a"), C(A, 101, 7, "bye", kFlagFIN | kFlagACK), S(A, 7, 105, "r")});
  ASSERT_TRUE(rig.sniffer->Run(10).has_value());
  EXPECT_EQ(rig.factory.made[0]->Log(), (Log{"reset", "req 'a'", "req 'bye'", "resp 'r'", "clear"}));
}

TEST(Sniffer, ByteTotalsCountIgnoredPackets) {
  auto [req0, resp0] = GetGlobalStats();
  Rig rig({S(A, 7, 100, "xyz"), C(A, 100, 7, "", kFlagACK), C(A, 100, 7, "ab")});
  ASSERT_TRUE(rig.sniffer->Run(10).has_value());
  auto [req1, resp1] = GetGlobalStats();
  EXPECT_EQ(resp1 - resp0, 43u);
  EXPECT_EQ(req1 - req0, 40u + 42u);
}

TEST(Sniffer, ByteTotalsWhileRunning) {
  // A running sniffer's bytes count at once, also while another sniffer holds its device's name in
  // the registry (each packet: 40 header bytes and its payload).
  using Totals = std::pair<uint64_t, uint64_t>;
  const Totals before = GetGlobalStats();
  auto since = [&](Totals t) { return Totals{t.first - before.first, t.second - before.second}; };
  Rig outer({C(A, 100, 7, "ab"), S(A, 7, 102, "xyz"), C(A, 102, 10, "c")});
  Rig inner({C(B, 100, 7, "abcd"), C(B, 104, 7, "e")});
  Totals mid, nested;
  outer.source->hooks[2] = [&] {
    mid = since(GetGlobalStats());
    ASSERT_TRUE(inner.sniffer->Run(10).has_value());
  };
  inner.source->hooks[1] = [&] { nested = since(GetGlobalStats()); };
  ASSERT_TRUE(outer.sniffer->Run(10).has_value());
  EXPECT_EQ(mid, (Totals{42, 43}));
  EXPECT_EQ(nested, (Totals{42 + 44, 43}));
  EXPECT_EQ(since(GetGlobalStats()), (Totals{42 + 44 + 41 + 41, 43}));
}

// A capture file's exchanges reach the handlers alike through the plain libpcap source, whose
// loop runs the per-packet step inside libpcap's callback, and through a subclass that wraps the
// loop: the wrapper sees every packet.
TEST(Sniffer, CaptureFileThroughThePlainAndAWrappedLibpcapSource) {
  class Wrapped : public LibpcapTcpPacketGenerator {
   public:
    using LibpcapTcpPacketGenerator::LibpcapTcpPacketGenerator;
    void LoopWithCallbackAllocless(int count, pcap::PacketFunc fn) override {
      LibpcapTcpPacketGenerator::LoopWithCallbackAllocless(count, [this, fn](TcpPacket* p) {
        seen++;
        return fn(p);
      });
    }
    int seen = 0;
  };
  const std::string path = ::testing::TempDir() + "sniffer_test_" + std::to_string(getpid()) + ".pcap";
  {
    pcap::fixtures::PcapWriter w(path, 1);
    const auto client = pcap::fixtures::Ep(A), other = pcap::fixtures::Ep(B);
    const auto& server = fixtures::kServer;
    w.Write(1, 0, pcap::fixtures::Frame(1, {client, server, 100, 7, kFlagACK | kFlagPSH, "ab"}));
    w.Write(1, 1, pcap::fixtures::Frame(1, {other, server, 500, 9, kFlagACK | kFlagPSH, "q"}));
    w.Write(1, 2, pcap::fixtures::Frame(1, {server, client, 7, 102, kFlagACK | kFlagPSH, "xyz"}));
    w.Write(1, 3, pcap::fixtures::Frame(1, {client, server, 102, 10, kFlagACK, ""}));
    w.Write(1, 4, pcap::fixtures::Frame(1, {client, server, 102, 10, kFlagACK | kFlagPSH, "c"}));
    w.Write(1, 5, pcap::fixtures::Frame(1, {server, other, 9, 501, kFlagACK | kFlagPSH, "r"}));
  }
  for (const bool wrapped : {false, true}) {
    auto h = pcap::Pcap::OpenOffline(path);
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    auto source = wrapped ? std::make_shared<Wrapped>(*h) : std::make_shared<LibpcapTcpPacketGenerator>(*h);
    fixtures::Factory factory;
    auto s = std::make_shared<TcpConnectionSniffer>();
    s->device = "file0";
    s->handle = source;
    s->bindings = {TcpAddr{{10, 0, 0, 1}, 5432}};
    s->handlerFactory = factory.Make();
    ASSERT_TRUE(s->Run(10).has_value()) << wrapped;
    ASSERT_EQ(factory.made.size(), 2u) << wrapped;
    EXPECT_EQ(factory.made[0]->Log(), (Log{"reset", "req 'ab'", "resp 'xyz'", "reset", "req 'c'", "clear"})) << wrapped;
    EXPECT_EQ(factory.made[1]->Log(), (Log{"reset", "req 'q'", "resp 'r'", "clear"})) << wrapped;
    EXPECT_EQ((*h)->Counters().Captured, 6u) << wrapped;
    if (wrapped) {
      EXPECT_EQ(static_cast<Wrapped&>(*source).seen, 6);
    }
  }
  unlink(path.c_str());
}

TEST(Sniffer, ConnectionLimitOutOfRange) {
  for (int64_t limit : {int64_t{0}, int64_t{-1}, int64_t{0x100000000}}) {
    Rig rig({C(A, 100, 7, "a")});
    auto st = rig.sniffer->Run(limit);
    ASSERT_FALSE(st.has_value()) << limit;
    EXPECT_EQ(st.error().Text(), "invalid connection limit " + std::to_string(limit));
    EXPECT_EQ(rig.source->delivered.load(), 0u);
    EXPECT_TRUE(rig.source->closed);
  }
}

TEST(Sniffer, DecoderStopReportsEncryptedOnce) {
  Rig rig({C(A, 100, 7, "ssl"), S(A, 7, 103, "S"), C(A, 103, 8, "tls"), C(A, 106, 8, "more")});
  rig.factory.policy = [](bool isRequest, TcpReader&) { return isRequest ? DecoderStop : DecoderConsumed; };
  rig.sniffer->handlerFactory = rig.factory.Make();
  ASSERT_TRUE(rig.sniffer->Run(10).has_value());
  EXPECT_EQ(rig.Events(), (std::vector<int>{ConnOpenNoSyn, ConnEncrypted}));
  EXPECT_EQ(rig.factory.made[0]->Log(), (Log{"reset", "req 'ssl'", "clear"}));
}

TEST(Sniffer, EventsAfterTheQueueIsClosedAreDropped) {
  Rig rig({C(A, 100, 7, "a"), C(A, 101, 7, "", kFlagFIN | kFlagACK), C(B, 100, 7, "b")});
  rig.sniffer->ConnectionEvent->Close();  // shut down while the capture still runs
  ASSERT_TRUE(rig.sniffer->Run(10).has_value());
  EXPECT_EQ(rig.source->delivered.load(), 3u);
  EXPECT_EQ(rig.factory.made.size(), 2u);
}

TEST(Sniffer, PacketStatsWhileRunning) {
  Rig rig({C(A, 100, 7, "a"), C(B, 100, 7, "b"), C(Cc, 100, 7, "c")});
  EXPECT_TRUE(platform::io::IsEndOfData(rig.sniffer->GetPacketStats().error()));
  std::optional<pcap::stat::Stat> seen;
  rig.source->hooks[2] = [&] {
    auto st = rig.sniffer->GetPacketStats();
    ASSERT_TRUE(st.has_value());
    seen = *st;
  };
  ASSERT_TRUE(rig.sniffer->Run(10).has_value());
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->Captured, 2u);
  EXPECT_EQ(seen->ConnTracked, 2u);
  EXPECT_TRUE(platform::io::IsEndOfData(rig.sniffer->GetPacketStats().error()));
}

TEST(Sniffer, PanicInSyncDecodingEndsEverySniffer) {
  Rig other({C(A, 100, 7, "a")}, "other0");
  other.source->waitForBreak = true;
  std::thread t([&] { EXPECT_TRUE(other.sniffer->Run(10).has_value()); });
  // Start the failing sniffer once the other one is registered and waiting.
  while (other.source->delivered.load() < 1) std::this_thread::yield();

  Rig rig({C(A, 100, 7, "a"), C(B, 100, 7, "b")});
  rig.factory.setup = [](Recorder& r) { r.onCall = [] { throw Panic("decoder bug"); }; };
  rig.sniffer->handlerFactory = rig.factory.Make();
  rig.sniffer->exitedCh = platform::chan::Make<int>(1);
  auto exited = rig.sniffer->exitedCh;
  zr::testing::LogLines log(log::Level());
  auto st = rig.sniffer->Run(10);
  const auto warnings = log.Texts("WARN");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "TCP sniffer exiting with panic: decoder bug");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("TCP sniffer exiting with panic: test0 decoder bug", 0), 0u) << warnings[0];
  EXPECT_EQ(rig.source->delivered.load(), 0u);  // the panic unwound out of the first packet
  EXPECT_TRUE(rig.source->closed);
  EXPECT_TRUE(exited->TryRecv().closed);
  t.join();  // the other sniffer's loop was broken
  EXPECT_TRUE(other.source->closed);
}

}  // namespace
}  // namespace zr::agents::proto::tcp::sniffer
