/*
 * Checks sniffer set-up at three levels. composeBPF's exact text is pinned for each form: shared
 * port, per bind, subsampling masks, mixed families, VLAN levels and refusals. Every resulting
 * text is also compiled by libpcap on the link types involved. setup runs against FilterSource, a
 * fake packet source whose filter installs fail on command, to check the retry, the ErrorIPv6issue
 * tag and that the source ends up closed. The constructor tests open real handles, from capture
 * files written here or recorded from a PostgreSQL server and from loopback when running as root.
 * They then inspect what the recording handler factory saw.
 */
#include "agents/proto/tcp/sniffer/setup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "agents/proto/pcap/pkt/pkt.h"
#include "agents/proto/pcap/testing_pcap.h"
#include "agents/proto/tcp/sniffer/testing_loopback.h"
#include "agents/proto/tcp/sniffer/testing_source.h"
#include "platform/io/io.h"
#include "platform/net/resolve.h"
#include "platform/sync/lock.h"
#include "testing/log_lines.h"
#include "testing/postgres.h"

namespace zr::agents::proto::tcp::sniffer {
namespace {

using zr::testing::LogLines;

TcpAddr A(const char* text) {
  auto a = platform::net::ResolveTCPAddr(text);
  EXPECT_TRUE(a) << text;
  auto v4 = a->IP.To4();
  return TcpAddr{v4 ? v4->Bytes() : a->IP.Bytes(), a->Port};
}

// The default name "eth0" is the one the expected error texts below show.
Netdevice Dev(std::vector<const char*> binds, const char* name = "eth0") {
  Netdevice d;
  d.Name = name;
  for (const char* b : binds) d.Binds.push_back(A(b));
  return d;
}

// Whether libpcap compiles the filter for a link type, optimised, as the handle does.
std::string Compile(const std::string& filter, int dlt) {
  pcap_t* p = pcap_open_dead(dlt, 65535);
  bpf_program prog{};
  std::string err;
  // Optimisation is on (1), and the netmask is unknown because no filter here tests broadcast. The
  // result is empty on success, otherwise libpcap's message; the program is freed only when
  // compilation produced one.
  if (pcap_compile(p, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
    err = pcap_geterr(p);
  } else {
    pcap_freecode(&prog);
  }
  pcap_close(p);
  return err;
}

TEST(ComposeBPF, Forms) {
  const struct {
    std::vector<const char*> binds;
    uint8_t n;
    int vlanLevels, vlanId;
    const char* want;
    // ipv6 is the expected ComposedBPF::IPv6. It is true exactly when some bind is IPv6, which
    // also switches the prefix from "ip proto \tcp" to "tcp". The mixed case with n = 2 shows
    // tcp[] for the IPv4 bind and ip6[] for the IPv6 one.
    bool ipv6;
  } cases[] = {
      {{"10.0.0.1:5432", "10.0.0.2:5432"},
       0,
       0,
       0,
       "ip proto \\tcp and ((dst port 5432 and (dst host 10.0.0.1 or dst host 10.0.0.2)) or (src port 5432 and (src "
       "host 10.0.0.1 or src host 10.0.0.2)))",
       false},
      {{"10.0.0.1:5432"},
       0,
       0,
       0,
       "ip proto \\tcp and ((dst host 10.0.0.1 and dst port 5432) or (src host 10.0.0.1 and src port 5432))",
       false},
      {{"10.0.0.1:5432", "10.0.0.2:5433"},
       0,
       0,
       0,
       "ip proto \\tcp and ((dst host 10.0.0.1 and dst port 5432) or (src host 10.0.0.1 and src port 5432) or (dst "
       "host 10.0.0.2 and dst port 5433) or (src host 10.0.0.2 and src port 5433))",
       false},
      {{"10.0.0.1:5432"},
       1,
       0,
       0,
       "ip proto \\tcp and ((dst host 10.0.0.1 and dst port 5432 and tcp[1]&1=0) or (src host 10.0.0.1 and src port "
       "5432 and tcp[3]&1=0))",
       false},
      {{"10.0.0.1:5432"},
       2,
       0,
       0,
       "ip proto \\tcp and ((dst host 10.0.0.1 and dst port 5432 and tcp[1]&3=0) or (src host 10.0.0.1 and src port "
       "5432 and tcp[3]&3=0))",
       false},
      {{"10.0.0.1:5432"},
       7,
       0,
       0,
       "ip proto \\tcp and ((dst host 10.0.0.1 and dst port 5432 and tcp[1]&127=0) or (src host 10.0.0.1 and src "
       "port 5432 and tcp[3]&127=0))",
       false},
      {{"10.0.0.1:5432"},
       8,
       0,
       0,
       "ip proto \\tcp and ((dst host 10.0.0.1 and dst port 5432 and tcp[1]=0) or (src host 10.0.0.1 and src port "
       "5432 and tcp[3]=0))",
       false},
      {{"10.0.0.1:5432", "10.0.0.2:5432"},
       3,
       0,
       0,
       "ip proto \\tcp and ((dst host 10.0.0.1 and dst port 5432 and tcp[1]&7=0) or (src host 10.0.0.1 and src port "
       "5432 and tcp[3]&7=0) or (dst host 10.0.0.2 and dst port 5432 and tcp[1]&7=0) or (src host 10.0.0.2 and src "
       "port 5432 and tcp[3]&7=0))",
       false},
      {{"10.0.0.1:5432", "[::1]:5432"},
       0,
       0,
       0,
       "tcp and ((dst port 5432 and (dst host 10.0.0.1 or dst host ::1)) or (src port 5432 and (src host 10.0.0.1 or "
       "src host ::1)))",
       true},
      {{"10.0.0.1:5432", "[::1]:5433"},
       0,
       0,
       0,
       "tcp and ((dst host 10.0.0.1 and dst port 5432) or (src host 10.0.0.1 and src port 5432) or (dst host ::1 and "
       "dst port 5433) or (src host ::1 and src port 5433))",
       true},
      {{"10.0.0.1:5432", "[::1]:5432"},
       2,
       0,
       0,
       "tcp and ((dst host 10.0.0.1 and dst port 5432 and tcp[1]&3=0) or (src host 10.0.0.1 and src port 5432 and "
       "tcp[3]&3=0) or (dst host ::1 and dst port 5432 and ip6[41]&3=0) or (src host ::1 and src port 5432 and "
       "ip6[43]&3=0))",
       true},
      {{"[2001:db8::1]:5432"},
       8,
       0,
       0,
       "tcp and ((dst host 2001:db8::1 and dst port 5432 and ip6[41]=0) or (src host 2001:db8::1 and src port 5432 "
       "and ip6[43]=0))",
       true},
  };
  for (const auto& c : cases) {
    // Every case has vlanLevels 0, so the text must be identical on Ethernet (1) and on link type
    // 113, and it must compile on both.
    for (int dlt : {1, 113}) {
      auto bpf = composeBPF(true, c.vlanLevels, c.vlanId, c.n, true, Dev(c.binds), dlt);
      ASSERT_TRUE(bpf) << bpf.error().Text();
      EXPECT_EQ(bpf->Text, c.want);
      EXPECT_EQ(bpf->IPv6, c.ipv6) << c.want;
      EXPECT_EQ(Compile(bpf->Text, dlt), "") << c.want << " on DLT " << dlt;
    }
    // The two switches do not change the text.
    EXPECT_EQ(composeBPF(false, 0, 0, c.n, false, Dev(c.binds), 1)->Text, c.want);
  }
}

TEST(ComposeBPF, Vlan) {
  // p is the untagged filter wrapped in parentheses, as composeBPF wraps it before adding levels.
  const std::string p =
      "(ip proto \\tcp and ((dst host 10.0.0.1 and dst port 5432) or (src host 10.0.0.1 and src port 5432)))";
  const struct {
    int levels, id;
    std::string want;
  } cases[] = {
      {1, 0, p + " or (vlan and " + p + ")"},
      {1, 100, p + " or ((vlan 100) and " + p + ")"},
      {2, 100, p + " or ((vlan 100) and " + p + ") or (vlan and " + p + ")"},
      {2, 0, p + " or (vlan and " + p + ") or (vlan and " + p + ")"},
  };
  for (const auto& c : cases) {
    auto bpf = composeBPF(false, c.levels, c.id, 0, true, Dev({"10.0.0.1:5432"}), 1);
    ASSERT_TRUE(bpf);
    EXPECT_EQ(bpf->Text, c.want);
    EXPECT_EQ(Compile(bpf->Text, 1), "") << c.want;
  }
  // Captures INFO lines so the refusal on a non-Ethernet link can be checked word for word.
  LogLines logs(log::INFO);
  auto bpf = composeBPF(false, 2, 100, 0, true, Dev({"10.0.0.1:5432"}, "any"), 113);
  ASSERT_TRUE(bpf);
  // On link type 113 the levels are dropped and the text is p without its outer parentheses.
  EXPECT_EQ("(" + bpf->Text + ")", p);
  EXPECT_EQ(Compile(bpf->Text, 113), "");
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{"[INFO] Cannot support VLAN in any due to DLT: 113 != DLT_EN10MB"});
}

TEST(ComposeBPF, Refused) {
  Netdevice none = Dev({}, "lo");
  none.IsLoopback = true;
  auto r = composeBPF(false, 0, 0, 0, true, none, 1);
  ASSERT_FALSE(r);
  // The error shows String's layout, name then flags and binds in parentheses; here the bind list
  // is empty.
  EXPECT_EQ(r.error().Text(), "composeBPF error: lo(IsLoopback )");
  Netdevice bad = Dev({"10.0.0.1:5432"}, "any");
  bad.Err = Error("iface any does not support IPv4 nor IPv6");
  r = composeBPF(false, 0, 0, 0, true, bad, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "composeBPF error: any(Error 10.0.0.1:5432)");
  // Both a value just above the limit and one far above are refused; 200 still fits in uint8_t.
  for (int n : {9, 200}) {
    r = composeBPF(false, 0, 0, static_cast<uint8_t>(n), true, Dev({"10.0.0.1:5432"}), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "composeBPF error: subsampling exponent " + std::to_string(n) + " is above 8");
  }
}

// A packet source whose filter installs fail as told.
class FilterSource : public fixtures::FakeSource {
 public:
  // A non-empty errors_[k] makes install k+1 fail with that text. Installs past the list, or with
  // an empty entry, succeed and return 17, which setup then logs.
  explicit FilterSource(int32_t dlt, std::vector<std::string> errors) : FakeSource({}), dlt_(dlt), errors_(errors) {}
  int32_t Datalink() override { return dlt_; }
  Result<uint32_t> Setfilter(const std::string& f) override {
    // Each attempted filter is recorded before its outcome, so tests count failed installs too.
    filters.push_back(f);
    if (filters.size() <= errors_.size() && !errors_[filters.size() - 1].empty()) {
      return Err(errors_[filters.size() - 1]);
    }
    return 17u;
  }
  std::vector<std::string> filters;

 private:
  int32_t dlt_;
  std::vector<std::string> errors_;
};

TEST(Setup, FillsTheSnifferAndLogsTheFilter) {
  auto src = std::make_shared<FilterSource>(1, std::vector<std::string>{});
  TcpConnectionSniffer s;
  s.handle = src;
  fixtures::Factory f;
  LogLines logs(log::INFO);
  // The ipv6 switch is on but the only bind is IPv4, so the prefix stays escaped.
  auto st = setup(s, true, 0, 0, f.Make(), 0, false, Dev({"10.0.0.1:5432"}, "eth0"));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(s.device, "eth0");
  EXPECT_TRUE(s.supportIPv6);
  EXPECT_FALSE(s.captureResponses);
  ASSERT_EQ(s.bindings.size(), 1u);
  EXPECT_EQ(TcpAddrString(s.bindings[0]), "10.0.0.1:5432");
  EXPECT_TRUE(s.handlerFactory);
  EXPECT_FALSE(src->closed);
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{"[INFO] [eth0] Applying filter [17]: ip proto \\tcp and ((dst "
                                                   "host 10.0.0.1 and dst port 5432) or (src host 10.0.0.1 and src "
                                                   "port 5432))"});
}

TEST(Setup, RetriesWithoutTheEscapedProtocol) {
  // The first install fails with the escaped-keyword error and the second, having no entry,
  // succeeds.
  auto src = std::make_shared<FilterSource>(1, std::vector<std::string>{"unknown ip proto 'tcp'"});
  TcpConnectionSniffer s;
  s.handle = src;
  LogLines logs(log::INFO);
  ASSERT_TRUE(setup(s, false, 0, 0, nullptr, 0, true, Dev({"10.0.0.1:5432"})));
  ASSERT_EQ(src->filters.size(), 2u);
  EXPECT_EQ(src->filters[1],
            "tcp and ((dst host 10.0.0.1 and dst port 5432) or (src host 10.0.0.1 and src port 5432))");
  EXPECT_TRUE(logs.Has("Applying filter [17]: tcp and ((dst host 10.0.0.1"));
}

TEST(Setup, Failures) {
  const struct {
    std::vector<const char*> binds;
    std::vector<std::string> errors;
    uint8_t n;
    std::string want;
    bool ipv6issue;
    // installs counts Setfilter calls. It is 1 for a plain failure and 2 when the retry also
    // fails. It is 0 when composeBPF refuses, yet the source must still end up closed.
    size_t installs;
  } cases[] = {
      {{"10.0.0.1:5432"},
       {"syntax error"},
       0,
       "Error: setting filter [ip proto \\tcp and ((dst host 10.0.0.1 and dst port 5432) or (src host 10.0.0.1 and "
       "src port 5432))] on eth0 failed: syntax error",
       false,
       1},
      {{"10.0.0.1:5432"},
       {"unknown ip proto", "still bad"},
       0,
       "Error: setting filter [tcp and ((dst host 10.0.0.1 and dst port 5432) or (src host 10.0.0.1 and src port "
       "5432))] on eth0 failed: still bad",
       false,
       2},
      {{"[::1]:5432"},
       {"no IPv6 here"},
       0,
       "Error: setting filter [tcp and ((dst host ::1 and dst port 5432) or (src host ::1 and src port 5432))] on "
       "eth0 failed: no IPv6 here",
       true,
       1},
      {{}, {}, 0, "composeBPF error: eth0()", false, 0},
      {{"10.0.0.1:5432"}, {}, 9, "composeBPF error: subsampling exponent 9 is above 8", false, 0},
  };
  for (const auto& c : cases) {
    auto src = std::make_shared<FilterSource>(1, c.errors);
    TcpConnectionSniffer s;
    s.handle = src;
    // The ipv6 switch is on in every case; the IPv6 tag in the third case comes from its [::1]
    // bind, not from the switch.
    auto st = setup(s, true, 0, 0, nullptr, c.n, true, Dev(c.binds));
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().Text(), c.want);
    EXPECT_EQ(st.error().AsIPv6issue().has_value(), c.ipv6issue) << c.want;
    EXPECT_EQ(src->filters.size(), c.installs) << c.want;
    EXPECT_TRUE(src->closed) << c.want;  // the source never stays open after a failure
  }
}

TEST(Constructors, OpenFailures) {
  LogLines logs(log::INFO);
  auto s = NewTcpDumpSniffer("/nonexistent.pcap", "127.0.0.1:5432", false, 0, 0, true, 0, nullptr, nullptr);
  ASSERT_FALSE(s);
  // rfind with position 0 matches only at the start, so this checks the prefix; the rest of the
  // message comes from libpcap.
  EXPECT_EQ(s.error().Text().rfind("OpenOffline(/nonexistent.pcap,nil) failed: /nonexistent.pcap: ", 0), 0u)
      << s.error().Text();

  if (::geteuid() != 0) GTEST_SKIP() << "live capture needs root";
  s = NewTcpConnectionSniffer(Dev({"10.0.0.1:5432"}, "nosuchdev0"), 1 << 20, 65535, 0, false, 0, 0, true, 0, nullptr,
                              nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text().rfind("Openlive(nosuchdev0) failed: ", 0), 0u) << s.error().Text();
  // The unknown device is refused at activation rather than at creation, and CustomPcapOpenLive
  // logs that as a warning.
  EXPECT_TRUE(logs.Has("[WARN] Activate failed:"));
}

TEST(Constructors, LiveTimeoutHasAFloor) {
  if (::geteuid() != 0) GTEST_SKIP() << "live capture needs root";
  // A time-out of 0 asks for the floor, which the handle reports as 10; promisc false leaves it 0.
  auto h = CustomPcapOpenLive("lo", 1 << 20, 65535, false, 0);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ((*h)->Timeout, 10);
  EXPECT_EQ((*h)->Promisc, 0);
  (*h)->Close();
}

TEST(Constructors, LiveSnifferOnLoopback) {
  if (::geteuid() != 0) GTEST_SKIP() << "live capture needs root";
  fixtures::EchoServer server;
  const std::string bind = "127.0.0.1:" + std::to_string(server.port);
  const Netdevice lo = DenormalizeBindings(bind, false, true, "lo");
  ASSERT_EQ(lo.String(), "lo(IsLoopback " + bind + ")");
  fixtures::Factory f;
  LogLines logs(log::INFO);
  auto s = NewTcpConnectionSniffer(lo, 1 << 20, 65535, 10, false, 0, 0, true, 0, nullptr, f.Make());
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(logs.Has("[INFO] [lo] Applying filter [") &&
              logs.Has("]: ip proto \\tcp and ((dst host 127.0.0.1 and dst port " + std::to_string(server.port) +
                       ") or (src host 127.0.0.1 and src port " + std::to_string(server.port) + "))"));
  std::atomic<bool> ran{false};
  // Run blocks while reading packets, so it runs on its own thread until BreakLoop below.
  std::thread run([&] {
    EXPECT_TRUE((*s)->Run(1000));
    ran = true;
  });
  // Each exchange uses its own connection, so two handlers should appear, in this order.
  server.Exchange("hello", "world");
  server.Exchange("second", "answer");
  auto has = [](const std::vector<std::string>& log, const std::string& entry) {
    return std::find(log.begin(), log.end(), entry) != log.end();
  };
  // Waits until both handlers saw their answers: the opening calls alone come long before the
  // payload when the machine is busy.
  std::vector<std::shared_ptr<fixtures::Recorder>> made;
  // Polls up to 600 times, 50 ms apart (about 30 s), copying f.made under snifferMutex because the
  // sniffer thread appends to it.
  for (int i = 0; i < 600; i++) {
    {
      platform::sync::MutexLock lk(snifferMutex());
      made = f.made;
    }
    if (made.size() == 2 && has(made[0]->Log(), "resp 'world'") && has(made[1]->Log(), "resp 'answer'")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // What the capture saw, for a failure: nothing captured and drops point at the kernel's ring.
  const auto stats = (*s)->GetPacketStats();
  const std::string seen = stats ? stats->String() : stats.error().Text();
  (*s)->handle->BreakLoop();
  run.join();
  ASSERT_EQ(made.size(), 2u) << seen;
  EXPECT_TRUE(has(made[0]->Log(), "req 'hello'")) << ::testing::PrintToString(made[0]->Log());
  EXPECT_TRUE(has(made[0]->Log(), "resp 'world'")) << ::testing::PrintToString(made[0]->Log());
  EXPECT_TRUE(has(made[1]->Log(), "req 'second'")) << ::testing::PrintToString(made[1]->Log());
  EXPECT_TRUE(has(made[1]->Log(), "resp 'answer'")) << ::testing::PrintToString(made[1]->Log());
}

// Subsampling keeps the connections whose client port has its low bits zero, on IPv4 and IPv6
// alike, in both directions.
TEST(Constructors, SubsamplingOnBothFamilies) {
  namespace pt = pcap::fixtures;
  // The process id keeps the file name unique between concurrent runs.
  const std::string file = std::filesystem::temp_directory_path() / ("sub-" + std::to_string(::getpid()) + ".pcap");
  {
    pt::PcapWriter w(file, 1);
    int64_t t = 1;
    for (const char* host : {"127.0.0.1", "[::1]"}) {
      // Ports 40000 to 40007 in each family give eight connections, each with one request and one
      // reply.
      for (int port = 40000; port < 40008; port++) {
        const std::string client = std::string(host) + ":" + std::to_string(port);
        const std::string server = std::string(host) + ":5432";
        const std::string q = "q" + std::to_string(port);
        w.Write(t++, 0, pt::Frame(1, {pt::Ep(client), pt::Ep(server), 100, 500, 0x018, q}));
        w.Write(t++, 0,
                pt::Frame(1, {pt::Ep(server), pt::Ep(client), 500, 100 + static_cast<uint32_t>(q.size()), 0x018, "r"}));
      }
    }
  }
  fixtures::Factory f;
  // Exponent 2 keeps client ports whose low two bits are zero. From 40000 to 40007 only 40000 and
  // 40004 qualify (low bytes 0x40 and 0x44), once per family, giving four requests and four
  // handlers.
  auto s = NewTcpDumpSniffer(file, "127.0.0.1:5432,[::1]:5432", true, 0, 0, true, 2, nullptr, f.Make());
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE((*s)->Run(1000));
  std::filesystem::remove(file);
  std::vector<std::string> requests;
  for (const auto& r : f.made) {
    for (const auto& e : r->Log()) {
      if (e.starts_with("req ")) requests.push_back(e);
    }
    // Every kept connection also shows its reply, so the server-to-client clause (tcp[3], ip6[43])
    // keeps the same connections as the client-to-server one.
    EXPECT_NE(std::find(r->Log().begin(), r->Log().end(), "resp 'r'"), r->Log().end());
  }
  std::sort(requests.begin(), requests.end());
  EXPECT_EQ(requests, (std::vector<std::string>{"req 'q40000'", "req 'q40000'", "req 'q40004'", "req 'q40004'"}));
  EXPECT_EQ(f.made.size(), 4u);
}

TEST(Constructors, DumpSnifferOnARealPostgresCapture) {
  if (::geteuid() != 0) GTEST_SKIP() << "capturing the test server needs root";
  zr::testing::PostgresServer pg;
  ASSERT_EQ(pg.Error(), "");
  const std::string file = std::filesystem::temp_directory_path() / ("pg-" + std::to_string(::getpid()) + ".pcap");
  {
    // Leaving this block ends the recording, which first waits for both connections to close so
    // each is complete in the file.
    fixtures::LoopbackDump dump(file, pg.Port());
    ASSERT_TRUE(dump.ok);
    auto r1 = pg.Psql("SELECT 1 AS one");
    ASSERT_EQ(r1.exit_status, 0) << r1.err;
    auto r2 = pg.Psql("SELECT 'hello' || 'world'");
    ASSERT_EQ(r2.out, "helloworld\n");
    ASSERT_TRUE(dump.WaitForClosedConnections(2));
  }
  fixtures::Factory f;
  LogLines logs(log::INFO);
  const std::string bind = "127.0.0.1:" + std::to_string(pg.Port());
  auto s = NewTcpDumpSniffer(file, bind, false, 0, 0, true, 0, nullptr, f.Make());
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(logs.Has("[INFO] [ZRtestDEV] Applying filter [") &&
              logs.Has("]: ip proto \\tcp and ((dst host 127.0.0.1 and dst port " + std::to_string(pg.Port()) +
                       ") or (src host 127.0.0.1 and src port " + std::to_string(pg.Port()) + "))"));
  EXPECT_TRUE((*s)->Run(1000));
  std::filesystem::remove(file);

  // Each psql call opens one connection, so two handlers are expected, in query order.
  ASSERT_EQ(f.made.size(), 2u);
  const char* queries[] = {"SELECT 1 AS one", "SELECT 'hello' || 'world'"};
  for (size_t i = 0; i < 2; i++) {
    const auto log = f.made[i]->Log();
    bool sawQuery = false, sawStartup = false, sawAnswer = false;
    for (const auto& e : log) {
      if (e.starts_with("req ") && e.find(queries[i]) != std::string::npos) sawQuery = true;
      // The startup request carries a "user" parameter, which sets it apart from the query
      // message.
      if (e.starts_with("req ") && e.find("user") != std::string::npos) sawStartup = true;
      // Both queries return one row, so each CommandComplete tag reads "SELECT 1".
      if (e.starts_with("resp ") && e.find("SELECT 1") != std::string::npos) sawAnswer = true;  // CommandComplete
    }
    EXPECT_TRUE(sawStartup) << ::testing::PrintToString(log);
    EXPECT_TRUE(sawQuery) << ::testing::PrintToString(log);
    EXPECT_TRUE(sawAnswer) << ::testing::PrintToString(log);
    // The last call each handler recorded must be "clear".
    EXPECT_EQ(log.back(), "clear") << ::testing::PrintToString(log);
  }
}

}  // namespace
}  // namespace zr::agents::proto::tcp::sniffer
