/*
 * Tests the libpcap-backed generator against a small Ethernet capture file in a temporary
 * directory: one frame made undecodable, then one TCP segment. GetPacket must skip the frame that
 * does not decode, return the TCP segment, then report end of data. The loop, filter and
 * statistics calls must reach the underlying handle.
 */
#include "agents/proto/tcp/sniffer/generator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "agents/proto/pcap/testing_pcap.h"
#include "platform/io/io.h"

namespace zr::agents::proto::tcp::sniffer {
namespace {

std::string OneTcpPacketFile() {
  std::string path = ::testing::TempDir() + "generator_test_" + std::to_string(getpid()) + ".pcap";
  pcap::fixtures::PcapWriter w(path, 1);
  auto arp =
      pcap::fixtures::Frame(1, {pcap::fixtures::Ep("10.0.0.5:1"), pcap::fixtures::Ep("10.0.0.1:2"), 1, 1, 0x10, ""});
  // Overwriting the EtherType bytes at offsets 12 and 13 with 0x0806 marks the frame as ARP, so it
  // no longer decodes as a TCP packet.
  arp[12] = 0x08;
  arp[13] = 0x06;
  w.Write(1, 0, arp);  // does not decode: skipped by GetPacket
  w.Write(2, 0,
          pcap::fixtures::Frame(
              1, {pcap::fixtures::Ep("10.0.0.5:40000"), pcap::fixtures::Ep("10.0.0.1:5432"), 7, 9, 0x18, "payload"}));
  return path;
}

TEST(LibpcapTcpPacketGenerator, GetPacketThenEndOfData) {
  const std::string path = OneTcpPacketFile();
  LibpcapTcpPacketGenerator g(*pcap::Pcap::OpenOffline(path));
  EXPECT_EQ(g.Datalink(), 1);
  auto p = g.GetPacket();
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(p->Seq, 7u);
  EXPECT_EQ(p->GetDst(), "10.0.0.1:5432");
  auto end = g.GetPacket();
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(platform::io::IsEndOfData(end.error()));
  g.Close();
  unlink(path.c_str());
}

TEST(LibpcapTcpPacketGenerator, ForwardsTheLoopsAndFilters) {
  const std::string path = OneTcpPacketFile();
  auto h = *pcap::Pcap::OpenOffline(path);
  LibpcapTcpPacketGenerator g(h);
  ASSERT_TRUE(g.Setfilter("tcp").has_value());
  EXPECT_EQ(h->Filters, std::vector<std::string>{"tcp"});
  std::vector<const pcap::pkt::TcpPacket*> seen;
  g.LoopWithCallbackAllocless(0, [&](pcap::pkt::TcpPacket* p) {
    seen.push_back(p);
    return false;
  });
  ASSERT_EQ(seen.size(), 1u);  // the filter let only the TCP frame through
  // The allocless loop hands out the handle's one reused packet record, so the pointer seen equals
  // the address of the handle's Packet field.
  EXPECT_EQ(seen[0], &h->Packet);
  EXPECT_FALSE(g.GetStats().has_value());  // no statistics from a file
  unlink(path.c_str());
}

}  // namespace
}  // namespace zr::agents::proto::tcp::sniffer
