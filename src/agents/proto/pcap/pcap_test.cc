/*
 * Exercises Pcap on capture files from the PcapWriter fixture, on pipes fed by a writer thread
 * and, when run as root, on the loopback device. WriteMixed builds the usual input of good, cut
 * and ARP frames. The tests check which frames reach the callbacks, how Counters splits decode
 * failures by status, and what the Lines capture sees in the process log. They also check how
 * bursts, counts, breaks and exceptions end a loop.
 */
#include "agents/proto/pcap/pcap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "agents/proto/pcap/testing_pcap.h"
#include "log/destination.h"
#include "log/log.h"
#include "log/testing_log.h"
#include "platform/chan/burst.h"

namespace zr::agents::proto::pcap {
namespace {

using fixtures::Ep;
using fixtures::Frame;
using fixtures::PcapWriter;
using fixtures::Segment;

std::string TempPath(const std::string& name) {
  // The process id keeps the paths of test runs that share one temporary directory apart.
  return ::testing::TempDir() + "pcap_test_" + std::to_string(getpid()) + "_" + name;
}

Segment Seg(uint32_t seq, std::string payload) {
  // A one-way loopback segment from port 40000 to 5432; callers vary only the sequence number and
  // payload.
  Segment s;
  s.src = Ep("127.0.0.1:40000");
  s.dst = Ep("127.0.0.1:5432");
  s.seq = seq;
  s.ack = 1;
  s.payload = std::move(payload);
  return s;
}

// A capture with `good` TCP frames, three frames cut by the snapshot length (status 2) and one
// ARP frame (status 4), interleaved.
std::string WriteMixed(const std::string& name, int good) {
  std::string path = TempPath(name);
  PcapWriter w(path, 1);
  // With good = 4 the order is good, cut, good, cut, good, cut, good, ARP: eight frames, the
  // Captured count the loop tests expect.
  for (int i = 0; i < good; i++) {
    w.Write(100 + i, 0, Frame(1, Seg(static_cast<uint32_t>(1000 + i), "x")));
    // Written with a fourth argument of 1514, unlike the good frames; the allocation-free loop
    // counts each of these as short.
    if (i < 3) w.Write(100 + i, 1, Frame(1, Seg(1, "cut")), 1514);
  }
  auto arp = Frame(1, Seg(1, ""));
  // Bytes 12 and 13 follow the two 6-byte addresses of the Ethernet header; changing them gives
  // the ARP frame, which decodes with status eth.
  arp[12] = 0x08;
  arp[13] = 0x06;
  w.Write(200, 0, arp);
  return path;
}

TEST(Pcap, SettersAndActivateOnLiveHandle) {
  // Opening a live device needs root, so other users skip the test rather than fail it.
  if (geteuid() != 0) GTEST_SKIP() << "needs capture privileges";
  auto p = Pcap::Create("lo");
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  auto& h = *p;
  EXPECT_EQ(h->Device, "lo");
  EXPECT_EQ(h->SetBufferSize(-1).error().Text(), "negative buffer size");
  EXPECT_TRUE(h->SetBufferSize(1 << 20).has_value());
  EXPECT_TRUE(h->SetSnaplen(65552).has_value());
  EXPECT_EQ(h->Snaplen, 65552);
  EXPECT_TRUE(h->SetTimeout(10).has_value());
  EXPECT_EQ(h->Timeout, 10);
  ASSERT_TRUE(h->Activate().has_value());
  EXPECT_EQ(h->Datalink(), 1);
  // Settings after activation are refused by libpcap with PCAP_ERROR_ACTIVATED.
  EXPECT_EQ(h->SetSnaplen(100).error().Text(), "(errnum=-4)");
  EXPECT_EQ(h->Activate().error().Text(), "(errnum=-4)");
  EXPECT_EQ(h->SetBufferSize(1 << 20).error().Text(), "(errnum=-4)");
  h->Close();
  h->Close();
  EXPECT_FALSE(h->IsOpen());
}

TEST(Pcap, CreateOnUnknownDeviceFailsAtActivate) {
  // pcap_create accepts any name; the unknown device fails only at Activate, with libpcap's status
  // code in the text.
  auto p = Pcap::Create("zr-no-such-dev0");
  ASSERT_TRUE(p.has_value());
  auto st = (*p)->Activate();
  ASSERT_FALSE(st.has_value());
  // rfind from position 0 checks only the prefix, not which code was returned.
  EXPECT_EQ(st.error().Text().rfind("(errnum=", 0), 0u);
}

TEST(Pcap, OfflineFilters) {
  std::string path = WriteMixed("filters.pcap", 1);
  auto p = Pcap::OpenOffline(path);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  auto& h = *p;
  EXPECT_EQ(h->FileName, path);
  EXPECT_EQ(h->Snaplen, 65535);
  EXPECT_EQ(h->Datalink(), 1);
  auto n = h->Setfilter("tcp");
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_GT(*n, 0u);
  EXPECT_EQ(h->Filters, std::vector<std::string>{"tcp"});
  // A failed compile returns before push_back, so Filters keeps only the first filter.
  auto bad = h->Setfilter("tcp and (");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Text().find("syntax error"), std::string::npos) << bad.error().Text();
  EXPECT_EQ(h->Filters, std::vector<std::string>{"tcp"});
  // Statistics are not available from capture files.
  EXPECT_FALSE(h->Getstats().has_value());
  unlink(path.c_str());
}

TEST(Pcap, OpenOfflineErrors) {
  // fopen fails first, and the error joins the path with strerror's text.
  auto p = Pcap::OpenOffline(TempPath("missing.pcap"));
  ASSERT_FALSE(p.has_value());
  EXPECT_NE(p.error().Text().find("No such file"), std::string::npos) << p.error().Text();
  // An empty name needs an open descriptor, so -1 gives the neither-name-nor-file error.
  EXPECT_FALSE(Pcap::OpenOffline("", -1).has_value());
}

TEST(Pcap, AlloclessLoopCountsDecodeFailuresByStatus) {
  std::string path = WriteMixed("allocless.pcap", 4);
  auto h = *Pcap::OpenOffline(path);
  std::vector<uint32_t> seqs;
  const pkt::TcpPacket* record = nullptr;
  // A count of 0 sets no limit, so the loop runs until the file ends.
  h->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket* p) {
    if (record == nullptr) record = p;
    EXPECT_EQ(p, record);  // one record for every frame
    seqs.push_back(p->Seq);
    return false;
  });
  EXPECT_EQ(seqs, (std::vector<uint32_t>{1000, 1001, 1002, 1003}));
  EXPECT_EQ(record, &h->Packet);
  stat::Stat s = h->Counters();
  // All eight frames are counted, including the four that never reach the callback.
  EXPECT_EQ(s.Captured, 8u);
  // handleAllocless counts each failure under its own status: the three cut frames as short and
  // the ARP frame as eth.
  EXPECT_EQ(s.DecodeErr, (std::map<std::string, uint32_t>{{"short", 3}, {"eth", 1}}));
  unlink(path.c_str());
}

TEST(Pcap, AllocatingLoopAndNextExCountUnknown) {
  std::string path = WriteMixed("allocating.pcap", 4);
  {
    auto h = *Pcap::OpenOffline(path);
    int n = 0;
    // The allocating handler gives each decoded frame a packet of its own, never the handle's
    // Packet member.
    h->LoopWithCallback(0, [&](std::unique_ptr<pkt::TcpPacket> p) {
      EXPECT_NE(p.get(), &h->Packet);
      n++;
      return false;
    });
    EXPECT_EQ(n, 4);
    // handleAllocating counts every failed decode as unknown, whatever status the decoder
    // returned, so the three short frames and the one eth frame become four unknown.
    EXPECT_EQ(h->Counters().DecodeErr, (std::map<std::string, uint32_t>{{"unknown", 4}}));
  }
  {
    auto h = *Pcap::OpenOffline(path);
    std::vector<int> results;
    for (;;) {
      // NextEx2 counts like the allocating loop. It returns 1 for each good frame, 0 with a zeroed
      // packet for each failed one, and -2 from pcap_next_ex once the file is exhausted.
      auto [p, rc] = h->NextEx2();
      results.push_back(rc);
      if (rc == 1) {
        EXPECT_EQ(std::string(p.Payload.begin(), p.Payload.end()), "x");
      }
      if (rc == 0) {
        EXPECT_EQ(p.Seq, 0u);
      }
      if (rc < 0) break;
    }
    EXPECT_EQ(results, (std::vector<int>{1, 0, 1, 0, 1, 0, 1, 0, -2}));
    EXPECT_EQ(h->Counters().Captured, 8u);
    EXPECT_EQ(h->Counters().DecodeErr, (std::map<std::string, uint32_t>{{"unknown", 4}}));
  }
  unlink(path.c_str());
}

// The lines the process log writes while it lives.
class Lines {
 public:
  // Flags 0 leave the date and time off, so the tests can match the written text directly.
  Lines() { log::OutputLogger().SetOutput(sink_, 0); }
  ~Lines() {
    // Restores the stderr destination with date and time, so later tests log as usual.
    log::OutputLogger().SetOutput(std::make_shared<log::StderrDestination>(),
                                  log::LineWriter::kDate | log::LineWriter::kTime);
  }
  std::vector<std::string> Get() { return sink_->Writes(); }

 private:
  std::shared_ptr<log::Sink> sink_ = std::make_shared<log::Sink>();
};

TEST(Pcap, LoopEndsWithoutWarning) {
  std::string path = WriteMixed("stop.pcap", 4);
  Lines lines;
  auto h = *Pcap::OpenOffline(path);
  int n = 0;
  // The second good frame breaks the loop; runLoop logs only a result of -1, so the break writes
  // nothing.
  h->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket*) { return ++n == 2; });  // broken: -2
  EXPECT_EQ(n, 2);
  // The same handle resumes after the frames already read, so the two remaining good frames reach
  // the callback before the file ends.
  h->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket*) { return ++n == 0; });  // to the end: 0
  EXPECT_EQ(n, 4);
  EXPECT_TRUE(lines.Get().empty());
  unlink(path.c_str());
}

TEST(Pcap, LoopFailureIsLogged) {
  std::string path = WriteMixed("truncated.pcap", 2);
  // 24 and 16 are the sizes of the pcap file header and record header, so only 10 bytes of the
  // first frame remain and libpcap reports a truncated file.
  ASSERT_EQ(truncate(path.c_str(), 24 + 16 + 10), 0);  // the first record ends early
  Lines lines;
  auto h = *Pcap::OpenOffline(path);
  h->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket*) { return false; });
  const auto got = lines.Get();
  // The -1 from pcap_dispatch is logged once through log::Warnln and also kept for LoopFailure.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("[WARN] "), std::string::npos) << got[0];
  EXPECT_NE(got[0].find("pcap_loop failure: truncated dump file"), std::string::npos) << got[0];
  EXPECT_NE(h->LoopFailure().find("truncated dump file"), std::string::npos) << h->LoopFailure();
  unlink(path.c_str());
}

TEST(Pcap, UnsupportedLinkTypeIsNamedWhenTheFileOpens) {
  struct Case {
    int32_t dlt;
    std::string line;  // empty: no line
  };
  // Each file holds only a header with the given link type; the line, when there is one, is logged
  // while the file opens, before any packet is read.
  const Case cases[] = {
      {276, "unsupported link type 276 (LINUX_SLL2)"},
      {101, "unsupported link type 12 (RAW)"},  // LINKTYPE_RAW in the file is DLT_RAW
      {108, "unsupported link type 108 (LOOP)"},
      {1, ""},
      {113, ""},
      {0, ""},
  };
  for (const auto& c : cases) {
    const std::string path = TempPath("dlt" + std::to_string(c.dlt) + ".pcap");
    { PcapWriter w(path, c.dlt); }
    Lines lines;
    auto h = Pcap::OpenOffline(path);
    ASSERT_TRUE(h.has_value()) << c.dlt;
    const auto got = lines.Get();
    // The last three link types are ones warnUnsupportedLinkType accepts, so opening them writes
    // no line.
    if (c.line.empty()) {
      EXPECT_TRUE(got.empty()) << c.dlt << ": " << got[0];
    } else {
      ASSERT_EQ(got.size(), 1u) << c.dlt;
      EXPECT_NE(got[0].find("[WARN] "), std::string::npos) << got[0];
      EXPECT_NE(got[0].find(c.line), std::string::npos) << got[0];
    }
    unlink(path.c_str());
  }
}

TEST(Pcap, ExceptionInPacketFunctionIsRethrownAfterTheLoop) {
  std::string path = WriteMixed("throw.pcap", 4);
  auto h = *Pcap::OpenOffline(path);
  int n = 0;
  // handleAllocless catches the throw and stores it, and runLoop rethrows it only after
  // pcap_dispatch has returned, so it never unwinds through libpcap's frames.
  EXPECT_THROW(h->LoopWithCallbackAllocless(0,
                                            [&](pkt::TcpPacket*) -> bool {
                                              n++;
                                              throw std::runtime_error("boom");
                                            }),
               std::runtime_error);
  // pcap_breakloop stops the read after the first good frame, so the function runs once.
  EXPECT_EQ(n, 1);
  // The handle is usable afterwards: the rest of the file is still there.
  int rest = 0;
  h->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket*) { return ++rest == 0; });
  // The frames after the first good one are still unread, so the other three good frames arrive.
  EXPECT_EQ(rest, 3);
  unlink(path.c_str());
}

TEST(Pcap, OpenOfflineFromNonBlockingPipe) {
  std::string path = WriteMixed("pipe.pcap", 2);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The read end is made non-blocking so the test shows OpenOffline clearing O_NONBLOCK before
  // fdopen.
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  std::thread writer([&] {
    FILE* f = std::fopen(path.c_str(), "rb");
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, 7, f)) > 0) {  // small writes: the reader must block, not fail
      if (write(fds[1], buf, n) != static_cast<ssize_t>(n)) break;
    }
    std::fclose(f);
    close(fds[1]);
  });
  // The handle owns fds[0] from here on, so the test releases it only through Close.
  auto h = Pcap::OpenOffline("", fds[0]);
  ASSERT_TRUE(h.has_value()) << h.error().Text();
  int n = 0;
  (*h)->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket*) { return ++n == 0; });
  writer.join();
  EXPECT_EQ(n, 2);
  (*h)->Close();
  unlink(path.c_str());
}

// What the packet function sends through the thread's burst is held for one read of the loop: a
// saved file is read in slices, so all of it arrives, in order, by the loop's end; a pipe may
// stall after any packet, so what its packets sent must not wait for the next one.
TEST(Pcap, SendsOfTheLoopGoOutAtTheEndOfEachRead) {
  const std::string path = WriteMixed("burst.pcap", 300);
  {
    auto h = *Pcap::OpenOffline(path);
    auto ch = platform::chan::Make<int>(1024);
    int n = 0;
    h->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket*) {
      platform::chan::Burst::Send(ch, n++);
      return false;
    });
    // A file is read in slices of 256 packets, ending the burst after each slice, so all 300
    // values are queued, in order, by the time the loop returns.
    ASSERT_EQ(n, 300);
    ASSERT_EQ(ch->Len(), 300u);
    for (int i = 0; i < n; i++) EXPECT_EQ(*ch->Recv(), i);
    // A count ends the loop after that many frames (the cut ones count), wherever a read ends.
    auto again = *Pcap::OpenOffline(path);
    n = 0;
    // Count 5 is below the slice size, so one read asks for five frames: good, cut, good, cut,
    // good. Three of them reach the callback.
    again->LoopWithCallbackAllocless(5, [&](pkt::TcpPacket*) { return ++n == 0; });
    EXPECT_EQ(n, 3);
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string whole;
  {
    FILE* f = std::fopen(path.c_str(), "rb");
    char buf[4096];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) whole.append(buf, got);
    std::fclose(f);
  }
  // The file's header and its first record (a 1-byte TCP frame): the writer then waits for the
  // value that packet sends.
  const size_t first = 24 + 16 + Frame(1, Seg(1000, "x")).size();
  auto ch = platform::chan::Make<int>(1024);
  std::thread writer([&] {
    EXPECT_EQ(write(fds[1], whole.data(), first), static_cast<ssize_t>(first));
    // The writer waits up to 10 s for the first value. It can arrive only if the burst ended after
    // that single packet, since a pipe is read one packet per dispatch.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ch->Len() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(ch->Len(), 1u) << "the first packet's value waited for the next packet";
    EXPECT_EQ(write(fds[1], whole.data() + first, whole.size() - first), static_cast<ssize_t>(whole.size() - first));
    close(fds[1]);
  });
  // OpenOffline blocks reading the file header from the pipe, which the writer thread, already
  // started, supplies.
  auto h = Pcap::OpenOffline("", fds[0]);
  ASSERT_TRUE(h.has_value()) << h.error().Text();
  int n = 0;
  (*h)->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket*) {
    platform::chan::Burst::Send(ch, n++);
    return false;
  });
  writer.join();
  EXPECT_EQ(n, 300);
  EXPECT_EQ(ch->Len(), 300u);
  (*h)->Close();
  unlink(path.c_str());
}

TEST(Pcap, LiveCaptureCountsUdpAsInvalidIPv4) {
  if (geteuid() != 0) GTEST_SKIP() << "needs capture privileges";
  // Two free ports: UDP datagrams to the first, then a TCP connection attempt to the second.
  const int udpPort = fixtures::FreePort(SOCK_DGRAM);
  const int tcpPort = fixtures::FreePort(SOCK_STREAM);
  // With a 10 ms timeout, an empty live read returns 0 and runLoop reads again instead of ending.
  auto h = *Pcap::Create("lo");
  ASSERT_TRUE(h->SetSnaplen(65535).has_value());
  ASSERT_TRUE(h->SetTimeout(10).has_value());
  ASSERT_TRUE(h->Activate().has_value());
  ASSERT_TRUE(
      h->Setfilter("udp port " + std::to_string(udpPort) + " or tcp port " + std::to_string(tcpPort)).has_value());
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(udpPort));
  for (int i = 0; i < 3; i++) sendto(u, "u", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(u);
  int t = socket(AF_INET, SOCK_STREAM, 0);
  to.sin_port = htons(static_cast<uint16_t>(tcpPort));
  connect(t, reinterpret_cast<sockaddr*>(&to), sizeof to);  // refused: SYN and RST are captured
  close(t);
  uint16_t dest = 0;
  // The callback stops at the first frame that decodes; the UDP datagrams captured before it fail
  // to decode and only add to the counters.
  h->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket* p) {
    dest = p->Dest;
    return true;
  });
  EXPECT_EQ(dest, tcpPort);
  // Getstats starts from Counters, so the three UDP frames appear as invip4 beside libpcap's
  // counts, and nothing in Getstats sets ConnTracked.
  auto s = h->Getstats();
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(s->DecodeErr, (std::map<std::string, uint32_t>{{"invip4", 3}}));
  EXPECT_GE(s->Captured, 4u);
  EXPECT_EQ(s->ConnTracked, 0u);
}

TEST(FindAllDevs, ConvertsLibpcapList) {
  // Allocated on the heap so each address outlives the lambda; the test deletes them at its end.
  auto v4 = [](const char* text) {
    auto* a = new sockaddr_in{};
    a->sin_family = AF_INET;
    inet_pton(AF_INET, text, &a->sin_addr);
    return reinterpret_cast<sockaddr*>(a);
  };
  auto v6 = [](const char* text) {
    auto* a = new sockaddr_in6{};
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a->sin6_addr);
    return reinterpret_cast<sockaddr*>(a);
  };
  sockaddr link{};
  link.sa_family = AF_PACKET;
  pcap_addr_t lo6{nullptr, v6("::1"), nullptr, nullptr, nullptr};
  pcap_addr_t lo4{&lo6, v4("127.0.0.1"), nullptr, nullptr, nullptr};
  pcap_addr_t linkOnly{nullptr, &link, nullptr, nullptr, nullptr};
  pcap_addr_t eth4{nullptr, v4("10.0.0.5"), nullptr, nullptr, nullptr};
  pcap_addr_t ethLink{&eth4, &link, nullptr, nullptr, nullptr};
  char nameLo[] = "lo", nameNo[] = "dummy0", nameEth[] = "eth0", desc[] = "first ethernet", nameLast[] = "eth1";
  // Built back to front: the list runs lo, dummy0, eth0, an unnamed entry, then eth1, and only lo
  // has PCAP_IF_LOOPBACK.
  pcap_if_t last{nullptr, nameLast, nullptr, &eth4, 0};
  pcap_if_t unnamed{&last, nullptr, nullptr, nullptr, 0};
  pcap_if_t eth{&unnamed, nameEth, desc, &ethLink, 0};
  pcap_if_t noAddr{&eth, nameNo, nullptr, &linkOnly, 0};
  pcap_if_t lo{&noAddr, nameLo, nullptr, &lo4, PCAP_IF_LOOPBACK};
  std::vector<Interface> got = ConvertDevices(&lo);
  ASSERT_EQ(got.size(), 2u);  // dummy0 has no IP address; the walk stops at the unnamed device
  EXPECT_EQ(got[0].Name, "lo");
  EXPECT_EQ(got[0].Flags, kFlagUp | kFlagLoopback);
  // Loopback devices get the fixed kLoopbackHw bytes, and every other device gets all 0xff.
  EXPECT_EQ(got[0].HardwareAddr, (std::array<uint8_t, 6>{0x02, 0x00, 0x4c, 0x4f, 0x4f, 0x50}));
  ASSERT_EQ(got[0].Addresses.size(), 2u);
  // IPv4 addresses are the four bytes at offset 4 of sockaddr_in, and IPv6 addresses the sixteen
  // at offset 8 of sockaddr_in6, so ::1 ends in 1.
  EXPECT_EQ(got[0].Addresses[0], (std::vector<uint8_t>{127, 0, 0, 1}));
  EXPECT_EQ(got[0].Addresses[1].size(), 16u);
  EXPECT_EQ(got[0].Addresses[1][15], 1);
  EXPECT_EQ(got[1].Name, "eth0");
  EXPECT_EQ(got[1].Description, "first ethernet");
  EXPECT_EQ(got[1].Flags, kFlagUp);
  EXPECT_EQ(got[1].HardwareAddr, (std::array<uint8_t, 6>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  EXPECT_EQ(got[1].Addresses, (std::vector<std::vector<uint8_t>>{{10, 0, 0, 5}}));
  delete reinterpret_cast<sockaddr_in6*>(lo6.addr);
  delete reinterpret_cast<sockaddr_in*>(lo4.addr);
  delete reinterpret_cast<sockaddr_in*>(eth4.addr);
}

TEST(FindAllDevs, ListsLoopback) {
  // Runs libpcap's real device listing, in which lo must appear with the loopback flag.
  auto devs = FindAllDevs();
  ASSERT_TRUE(devs.has_value()) << devs.error().Text();
  bool sawLo = false;
  for (const auto& d : *devs) {
    if (d.Name == "lo") {
      sawLo = true;
      EXPECT_TRUE(d.Flags & kFlagLoopback);
    }
  }
  EXPECT_TRUE(sawLo);
}

}  // namespace
}  // namespace zr::agents::proto::pcap
