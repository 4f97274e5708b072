// Real traffic of a PostgreSQL server of the test's own: the byte streams the sniffer hands to a
// connection handler, from a capture file (through replay-streams) and live on lo, against the
// TCP payload streams that tshark reassembles and counts.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "agents/proto/pcap/pcap.h"
#include "agents/proto/tcp/sniffer/generator.h"
#include "agents/proto/tcp/sniffer/reader.h"
#include "agents/proto/tcp/sniffer/sniffer.h"
#include "platform/sync/annotations.h"
#include "platform/sync/lock.h"
#include "tcpdump.h"
#include "testing/postgres.h"

namespace zr::e2e {
namespace {

using namespace agents::proto;
using testing::HaveProgram;

struct Streams {
  uint64_t reqBytes = 0, respBytes = 0;
  std::string reqSha, respSha;
  auto operator<=>(const Streams&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Streams& s) {
  return os << "req=" << s.reqBytes << "/" << s.reqSha.substr(0, 12) << " resp=" << s.respBytes << "/"
            << s.respSha.substr(0, 12);
}

std::string Sha256(const std::string& b) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), md, &n, EVP_sha256(), nullptr);
  std::string s;
  char h[3];
  for (unsigned i = 0; i < n; i++) {
    std::snprintf(h, sizeof h, "%02x", md[i]);
    s += h;
  }
  return s;
}

std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// One connection's streams under its client endpoint. Under load the loopback reuses a closed
// connection's endpoints soon, so one client may stand for several connections of a capture, listed
// in no set order: connections compare as a multiset.
struct Conn {
  std::string client;
  Streams streams;
  auto operator<=>(const Conn&) const = default;
};
using Conns = std::multiset<Conn>;

std::ostream& operator<<(std::ostream& os, const Conn& c) { return os << c.client << " " << c.streams; }

// The payload streams of each connection that tshark reassembles ("follow,tcp,raw").
Conns TsharkStreams(const std::string& file, int port) {
  auto ids = testing::Run({"/usr/bin/tshark", "-r", file, "-T", "fields", "-e", "tcp.stream"}, testing::EnvWith({}));
  std::set<int> streams;
  for (const auto& l : Lines(ids.out)) {
    if (!l.empty()) streams.insert(std::stoi(l));
  }
  std::vector<std::string> cmd = {"/usr/bin/tshark", "-r", file, "-q"};
  for (int s : streams) {
    cmd.push_back("-z");
    cmd.push_back("follow,tcp,raw," + std::to_string(s));
  }
  auto out = testing::Run(cmd, testing::EnvWith({}), std::chrono::seconds(300));
  Conns result;
  const std::string serverSuffix = ":" + std::to_string(port);
  std::string node0, client, req, resp;
  bool inBlock = false;
  auto flush = [&] {
    // A connection without payload (the tail of one that closed as the capture began) gives the
    // handler nothing, so the sniffer lists none.
    if (!client.empty() && !(req.empty() && resp.empty())) {
      result.insert({client, Streams{req.size(), resp.size(), Sha256(req), Sha256(resp)}});
    }
    client.clear();
    req.clear();
    resp.clear();
  };
  for (const auto& l : Lines(out.out)) {
    if (l.rfind("=====", 0) == 0) {
      flush();
      inBlock = false;
      continue;
    }
    if (l.rfind("Node 0: ", 0) == 0) {
      node0 = l.substr(8);
      continue;
    }
    if (l.rfind("Node 1: ", 0) == 0) {
      const std::string node1 = l.substr(8);
      const bool node0IsServer =
          node0.size() >= serverSuffix.size() &&
          node0.compare(node0.size() - serverSuffix.size(), serverSuffix.size(), serverSuffix) == 0;
      client = node0IsServer ? node1 : node0;
      inBlock = true;
      continue;
    }
    if (!inBlock || l.empty()) continue;
    const bool fromNode1 = l[0] == '\t';
    const bool fromClient = (node0 == client) != fromNode1;
    (fromClient ? req : resp) += Unhex(fromNode1 ? l.substr(1) : l);
  }
  flush();
  return result;
}

struct Replay {
  Conns conns;
  std::string last;
};

Replay ReplayStreams(const std::string& file, int port) {
  auto r = testing::Run(
      {std::string(ZR_BINARY_DIR) + "/tests/tools/replay-streams", "--binding=127.0.0.1:" + std::to_string(port), file},
      testing::EnvWith({}), std::chrono::seconds(300));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  Replay out;
  static const std::regex line(
      R"(^(\S+) req_bytes=(\d+) resp_bytes=(\d+) req_sha256=([0-9a-f]{64}) resp_sha256=([0-9a-f]{64})$)");
  for (const auto& l : Lines(r.out)) {
    std::smatch m;
    if (std::regex_match(l, m, line)) {
      out.conns.insert({m[1], Streams{std::stoull(m[2]), std::stoull(m[3]), m[4], m[5]}});
    } else {
      out.last = l;
    }
  }
  return out;
}

// psql statements of several kinds, then pgbench: initialisation (COPY), and the three query
// protocols with several clients.
void DriveTraffic(const testing::PostgresServer& pg) {
  ASSERT_EQ(pg.Psql("CREATE TABLE t (id int PRIMARY KEY, v text); "
                    "INSERT INTO t SELECT g, repeat('x', g % 3000) FROM generate_series(1, 300) g;")
                .exit_status,
            0);
  pg.Psql("SELECT * FROM t WHERE id < 200;");
  pg.Psql("SELECT * FROM no_such_table;");
  pg.Psql("BEGIN; UPDATE t SET v = 'y' WHERE id = 1; COMMIT;");
  ASSERT_EQ(pg.Pgbench({"-i", "-s", "1", "-q"}).exit_status, 0);
  for (const char* mode : {"simple", "extended", "prepared"}) {
    auto r = pg.Pgbench({"-c", "4", "-j", "2", "-t", "150", "-M", mode});
    ASSERT_EQ(r.exit_status, 0) << r.out;
  }
}

// The payload of a last statement: once tcpdump has written it, every packet before it is in the
// file as well.
constexpr const char* kMarker = "zr-capture-end-marker";

class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "capturing on lo needs root";
    if (!HaveProgram("/usr/bin/tcpdump")) GTEST_SKIP() << "tcpdump is not installed";
    pg_ = std::make_unique<testing::PostgresServer>();
    if (!pg_->Error().empty()) GTEST_SKIP() << pg_->Error();
    // One file per test, so that a kept capture of one is not removed by the next.
    file_ = ::testing::TempDir() + "capture_e2e_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".pcap";
  }
  void TearDown() override {
    if (file_.empty()) return;
    // A failing capture stays for a look with tshark.
    if (HasFailure()) {
      std::cerr << "capture kept: " << file_ << "\n";
    } else {
      unlink(file_.c_str());
    }
  }
  std::unique_ptr<testing::PostgresServer> pg_;
  std::string file_;
};

TEST_F(Capture, ReplayedStreamsEqualTsharkReassembly) {
  long captured = 0;
  {
    Tcpdump dump(pg_->Port(), file_);
    DriveTraffic(*pg_);
    pg_->Psql("SELECT '" + std::string(kMarker) + "';");
    ASSERT_TRUE(dump.WaitFor(kMarker));
    captured = dump.Stop().captured;
  }
  ASSERT_GT(captured, 1000);
  Replay got = ReplayStreams(file_, pg_->Port());
  ASSERT_GE(got.conns.size(), 17u);  // 4 psql, 1 pgbench -i, 3 x 4 clients
  EXPECT_EQ(got.last, "connections=" + std::to_string(got.conns.size()) + " packets=" + std::to_string(captured) +
                          " decode_errors=0");
  for (const auto& c : got.conns) {
    EXPECT_GT(c.streams.reqBytes, 0u) << c;
    EXPECT_GT(c.streams.respBytes, 0u) << c;
  }
  if (!HaveProgram("/usr/bin/tshark")) GTEST_SKIP() << "tshark is not installed: streams not compared";
  EXPECT_EQ(got.conns, TsharkStreams(file_, pg_->Port()));
}

// What the sniffer handed over on one connection.
struct Delivered {
  std::string client;
  std::string req, resp;
  bool marker = false;
};

class Counter : public tcp::sniffer::TcpConnectionHandler {
 public:
  Counter(std::shared_ptr<Delivered> d, std::atomic<bool>& markerSeen) : d_(std::move(d)), markerSeen_(markerSeen) {}
  void OnClear() override {}
  void OnConninfo(const agents::common::MetricAgentData&) override {}
  void OnReset() override {}
  tcp::sniffer::DecoderResponse OnRequest(platform::clock::Time, tcp::sniffer::TcpReader* r) override {
    if (r != nullptr && d_->client.empty()) d_->client = r->GetOrigin();
    return take(r, d_->req);
  }
  tcp::sniffer::DecoderResponse OnResponse(platform::clock::Time, tcp::sniffer::TcpReader* r) override {
    return take(r, d_->resp);
  }

 private:
  tcp::sniffer::DecoderResponse take(tcp::sniffer::TcpReader* r, std::string& total) {
    if (r == nullptr) return tcp::sniffer::DecoderConsumed;
    std::string b(r->RemainingBytes(), '\0');
    r->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(b.data()), b.size()));
    total += b;
    if (b.find(kMarker) != std::string::npos) {
      d_->marker = true;
      markerSeen_ = true;
    }
    r->Clear();
    return tcp::sniffer::DecoderConsumed;
  }
  std::shared_ptr<Delivered> d_;
  std::atomic<bool>& markerSeen_;
};

TEST_F(Capture, LiveOnLoopbackWhilePgbenchRuns) {
  auto h = pcap::Pcap::Create("lo");
  ASSERT_TRUE(h.has_value()) << h.error().Text();
  auto handle = *h;
  ASSERT_TRUE(handle->SetBufferSize(32 << 20).has_value());
  ASSERT_TRUE(handle->SetSnaplen(65552).has_value());
  ASSERT_TRUE(handle->SetTimeout(10).has_value());
  ASSERT_TRUE(handle->Activate().has_value());
  ASSERT_TRUE(handle->Setfilter("tcp port " + std::to_string(pg_->Port())).has_value());

  platform::sync::BlockingMutex mu;
  std::vector<std::shared_ptr<Delivered>> delivered;
  std::atomic<bool> markerSeen{false};
  auto sniffer = std::make_shared<tcp::sniffer::TcpConnectionSniffer>();
  sniffer->device = "lo";
  sniffer->handle = std::make_shared<tcp::sniffer::LibpcapTcpPacketGenerator>(handle);
  sniffer->bindings = {tcp::sniffer::TcpAddr{{127, 0, 0, 1}, pg_->Port()}};
  sniffer->handlerFactory = [&] {
    platform::sync::MutexLock lk(mu);
    delivered.push_back(std::make_shared<Delivered>());
    return std::make_shared<Counter>(delivered.back(), markerSeen);
  };
  sniffer->ConnectionEvent = platform::chan::Make<tcp::sniffer::ConnectionState>(4096);

  Status runResult;
  std::thread run([&] { runResult = sniffer->Run(8000); });
  Tcpdump::Counts dumped;
  {
    Tcpdump dump(pg_->Port(), file_);
    ASSERT_EQ(pg_->Pgbench({"-i", "-s", "1", "-q"}).exit_status, 0);
    ASSERT_EQ(pg_->Pgbench({"-c", "4", "-j", "2", "-t", "300", "-M", "extended"}).exit_status, 0);
    pg_->Psql("SELECT '" + std::string(kMarker) + "';");
    ASSERT_TRUE(dump.WaitFor(kMarker));
    dumped = dump.Stop();
    ASSERT_GT(dumped.captured, 1000);
  }
  // Everything before the marker has been handled once the marker has (bounded wait).
  for (int i = 0; i < 3000 && !markerSeen; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(markerSeen);
  const auto stats = sniffer->GetPacketStats();
  sniffer->handle->BreakLoop();
  run.join();
  ASSERT_TRUE(runResult.has_value()) << runResult.error().Text();
  ASSERT_TRUE(stats.has_value()) << stats.error().Text();
  EXPECT_TRUE(stats->DecodeErr.empty());
  if (stats->Dropped != 0 || dumped.dropped != 0) GTEST_SKIP() << "the kernel dropped packets: totals not comparable";

  // The streams of every connection but the marker's, whose last packets may come after tcpdump
  // was stopped, against tshark's reassembly of tcpdump's capture (else our own replay of it).
  Conns got;
  std::string markerClient;
  for (const auto& d : delivered) {
    if (d->marker) {
      markerClient = d->client;
    } else {
      got.insert({d->client, Streams{d->req.size(), d->resp.size(), Sha256(d->req), Sha256(d->resp)}});
    }
  }
  ASSERT_FALSE(markerClient.empty());
  auto want =
      HaveProgram("/usr/bin/tshark") ? TsharkStreams(file_, pg_->Port()) : ReplayStreams(file_, pg_->Port()).conns;
  // The capture's marker connection is the one of its client's that the sniffer's list lacks.
  for (auto it = want.lower_bound({markerClient, {}}); it != want.end() && it->client == markerClient; ++it) {
    if (got.count(*it) < want.count(*it)) {
      want.erase(it);
      break;
    }
  }
  EXPECT_GE(got.size(), 5u);  // pgbench -i, its set-up connection, four clients
  EXPECT_EQ(got, want);
  uint64_t total = 0;
  for (const auto& c : got) total += c.streams.reqBytes;
  EXPECT_GT(total, 100000u);
  // Every connection was opened and closed in view.
  std::map<int, int> events;
  while (auto e = sniffer->ConnectionEvent->TryRecv().value) events[*e]++;
  EXPECT_EQ(events[tcp::sniffer::ConnOpenSyn], events[tcp::sniffer::ConnCloseFin]);
  EXPECT_GE(events[tcp::sniffer::ConnOpenSyn], 6);
}

}  // namespace
}  // namespace zr::e2e
