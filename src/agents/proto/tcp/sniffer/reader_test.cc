/*
 * Checks TcpReader's positions, reads, seeks and statistics on small hand-built streams. Pkt
 * builds a cloned packet with a fixed source. GapStream builds three 5-byte packets whose third
 * lies behind a sequence gap, with an optional ack change on the second. Most cases build their
 * stream afresh, so no case sees another's changes. The tables in ReadPositions, Seek and
 * RestOfPacketAndRemainingBytes trace start positions to expected results. The other tests cover
 * trimming, validation panics, the reader seeing changes to the stream at once, and sequence wrap.
 */
#include "agents/proto/tcp/sniffer/reader.h"

#include <gtest/gtest.h>

#include "platform/panic.h"

namespace zr::agents::proto::tcp::sniffer {
namespace {

using pcap::pkt::TcpPacket;

// The source fields give the origin text that the TrimAndSave test expects.
TcpPacket Pkt(uint32_t seq, uint32_t ack, const std::string& payload) {
  TcpPacket p;
  p.Seq = seq;
  p.AckSeq = ack;
  p.IsIPv4 = true;
  p.SrcAddr0 = 0x0100007f;
  p.Source = 40000;
  TcpPacket raw = p;
  // raw's payload span points into the caller's string, and the stream keeps raw.Clone() rather
  // than raw.
  raw.Payload = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  return raw.Clone();
}

// Seq 100, 105, 115 (5 bytes each): a gap after the second packet.
tcpStream GapStream(uint32_t secondAck = 7) {
  // 100 + 5 = 105 chains the first two packets, and 105 + 5 = 110 is not 115, which leaves the
  // gap. Any secondAck other than 7 breaks the chain after the first packet.
  tcpStream s;
  s.packets.push_back(Pkt(100, 7, "abcde"));
  s.packets.push_back(Pkt(105, secondAck, "fghij"));
  s.packets.push_back(Pkt(115, 7, "klmno"));
  return s;
}

std::string Str(const std::vector<uint8_t>& b, int64_t n) { return std::string(b.begin(), b.begin() + n); }

TEST(TcpReader, ReadStopsAtGap) {
  tcpStream s = GapStream();
  TcpReader r(&s);
  // Three packets remain, and only the first two (10 bytes) are readable from (0,0).
  EXPECT_EQ(r.PayloadStats(), (PayloadStatsResult{3, 2, 10}));
  std::vector<uint8_t> buf(10);
  EXPECT_EQ(r.Read(buf), (ReadResult{10, false}));
  EXPECT_EQ(Str(buf, 10), "abcdefghij");
  // The read ends at the second packet's end, not at (2,0), because the third packet lies behind
  // the gap.
  EXPECT_EQ(r.Save(), (Offset{1, 5}));
  EXPECT_FALSE(r.ReadByte().has_value());
  // At (1,5) that packet no longer counts: one packet remains and none is readable.
  EXPECT_EQ(r.PayloadStats(), (PayloadStatsResult{1, 0, 0}));
}

TEST(TcpReader, ReadStopsAtAckChange) {
  tcpStream s = GapStream(8);
  TcpReader r(&s);
  // Index 0 is not the last packet, so the count comes from PayloadStats, and ack 8 on the second
  // packet stops it at 5.
  EXPECT_EQ(r.RemainingBytes(), 5u);
  std::vector<uint8_t> buf(6);
  EXPECT_EQ(r.Read(buf), (ReadResult{5, true}));
  EXPECT_EQ(Str(buf, 5), "abcde");
  // Five bytes were copied into buf, yet the position is kept.
  EXPECT_EQ(r.Save(), (Offset{0, 0}));
}

TEST(TcpReader, ReadByteCrossesReadablePackets) {
  tcpStream s = GapStream();
  TcpReader r(&s);
  std::string got;
  while (auto b = r.ReadByte()) got += static_cast<char>(*b);
  EXPECT_EQ(got, "abcdefghij");
  // Loading the position behind the gap is the only way to reach the third packet.
  r.Load(Offset{2, 0});
  EXPECT_EQ(r.ReadByte(), std::optional<uint8_t>('k'));
}

TEST(TcpReader, ReadPositions) {
  struct Case {
    Offset from;
    size_t n;
    ReadResult want;
    Offset after;
  };
  // From (0,3), 8 bytes is 2 left in the first packet plus 5 in the second, 7 in all and one
  // short, so eof and no move.
  const Case cases[] = {
      {{0, 0}, 5, {5, false}, {0, 5}},  // to the end of a packet stays in it
      {{0, 0}, 7, {7, false}, {1, 2}},  // into the next
      {{0, 5}, 5, {5, false}, {1, 5}},  // from the end of a packet
      {{0, 3}, 0, {0, false}, {0, 3}},  // nothing
      {{0, 3}, 8, {7, true}, {0, 3}},   // too much: position kept
      {{2, 0}, 5, {5, false}, {2, 5}},  // behind the gap
      {{3, 0}, 1, {0, true}, {3, 0}},   // at the end of the stream
      {{2, 5}, 1, {0, true}, {2, 5}},   // at the end of the last packet
  };
  for (const auto& c : cases) {
    tcpStream s = GapStream();
    TcpReader r(&s);
    r.Load(c.from);
    std::vector<uint8_t> buf(c.n);
    EXPECT_EQ(r.Read(buf), c.want) << c.from.packetIx << "," << c.from.packetOffset << " n=" << c.n;
    EXPECT_EQ(r.Save(), c.after) << c.from.packetIx << "," << c.from.packetOffset << " n=" << c.n;
  }
}

TEST(TcpReader, Seek) {
  struct Case {
    Offset from;
    int64_t off;
    int whence;
    ReadResult want;
    Offset after;
  };
  // Whence 0 resets to (0,0) before skipping, so the failed 30-byte seek ends at (0,0) with 10
  // bytes counted. From (0,1), 6 bytes take 4 and then 2 for (1,2). Whence 2 is rejected without
  // moving.
  const Case cases[] = {
      {{1, 2}, 3, 0, {3, false}, {0, 3}}, {{1, 2}, 30, 0, {10, true}, {0, 0}}, {{0, 1}, 2, 1, {2, false}, {0, 3}},
      {{0, 1}, 6, 1, {6, false}, {1, 2}}, {{0, 1}, 20, 1, {9, true}, {0, 1}},  {{1, 2}, 3, 2, {0, true}, {1, 2}},
  };
  for (const auto& c : cases) {
    tcpStream s = GapStream();
    TcpReader r(&s);
    r.Load(c.from);
    EXPECT_EQ(r.Seek(c.off, c.whence), c.want) << c.off << " " << c.whence;
    EXPECT_EQ(r.Save(), c.after) << c.off << " " << c.whence;
  }
}

TEST(TcpReader, TrimAndSave) {
  tcpStream s;
  // Five chained 10-byte packets at Seq 100 to 140, all with ack 1.
  for (uint32_t i = 0; i < 5; i++) s.packets.push_back(Pkt(100 + 10 * i, 1, "0123456789"));
  TcpReader r(&s);
  r.Load({0, 7});
  // At ix 0 nothing is dropped.
  EXPECT_EQ(r.TrimAndSave(), (Offset{0, 7}));
  EXPECT_EQ(s.size(), 5u);
  r.Load({2, 7});
  // From (2,7) the two earlier packets are dropped, the front becomes Seq 120 and the position
  // becomes (0,7).
  EXPECT_EQ(r.TrimAndSave(), (Offset{0, 7}));
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s.packets[0].Seq, 120u);
  EXPECT_EQ(r.Save(), (Offset{0, 7}));
  // Offset 7 of "0123456789" is '7'.
  EXPECT_EQ(r.ReadByte(), std::optional<uint8_t>('7'));
  EXPECT_EQ(r.GetOrigin(), "127.0.0.1:40000");
  // Once the stream is empty, origin and stats fall back to their empty values.
  r.Clear();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(r.Save(), (Offset{0, 0}));
  EXPECT_EQ(r.GetOrigin(), "");
  EXPECT_EQ(r.PayloadStats(), (PayloadStatsResult{0, 0, 0}));
}

TEST(TcpReader, EndOfLastPacket) {
  tcpStream s = GapStream();
  TcpReader r(&s);
  r.Load({2, 5});
  // An offset equal to the payload length is a valid position, so validate does not panic.
  r.validate();
  // 3 - 2 - 1 = 0 remaining: the end of the last packet counts as no packet.
  EXPECT_EQ(r.PayloadStats(), (PayloadStatsResult{0, 0, 0}));
  std::vector<uint8_t> one(1);
  EXPECT_EQ(r.Read(one), (ReadResult{0, true}));
}

TEST(TcpReader, ValidateStream) {
  tcpStream s = GapStream();
  auto text = [&](uint32_t ix, uint32_t ofs) -> std::string {
    try {
      s.validateStream(ix, ofs);
    } catch (const Panic& p) {
      return p.what();
    }
    return "";
  };
  // (3,0) is the stream's end and (0,5) a packet's end, and both are accepted. (3,1) fails the
  // index check because only offset 0 is allowed at ix 3.
  EXPECT_EQ(text(3, 0), "");
  EXPECT_EQ(text(0, 5), "");
  EXPECT_EQ(text(3, 1), "validateStream ix=3 > len(packets)=3 ; ofs=1");
  EXPECT_EQ(text(4, 0), "validateStream ix=4 > len(packets)=3 ; ofs=0");
  EXPECT_EQ(text(1, 6), "validateStream ix=1 len(packets)=3 ; ofs=6 > len(payload)=5");
}

TEST(TcpReader, SeesChangesToTheStream) {
  tcpStream s;
  s.packets.push_back(Pkt(100, 1, "ab"));
  TcpReader r(&s);
  // The reader holds the stream by pointer. Once a chained packet is added, index 0 is no longer
  // the last packet, and RemainingBytes sums both: 2 + 2.
  EXPECT_EQ(r.RemainingBytes(), 2u);
  s.packets.push_back(Pkt(102, 1, "cd"));
  EXPECT_EQ(r.RemainingBytes(), 4u);
}

// The rest of the current packet and the readable bytes from each position, in a buffered stream
// and in a segment offered where it lies (the stream's only packet for the call).
TEST(TcpReader, RestOfPacketAndRemainingBytes) {
  struct Case {
    bool direct;
    uint32_t ix, offset;
    std::string rest;
    uint32_t remaining;
  };
  // An offset past the payload, as at (1,9), gives an empty rest and no readable bytes. (0,5)
  // gives an empty rest but 5 bytes through the chained second packet. A direct segment has only
  // index 0.
  const Case cases[] = {
      {false, 0, 0, "abcde", 10}, {false, 0, 5, "", 5}, {false, 1, 2, "hij", 3}, {false, 2, 1, "lmno", 4},
      {false, 2, 5, "", 0},       {false, 3, 0, "", 0}, {false, 5, 0, "", 0},    {false, 1, 9, "", 0},
      {true, 0, 0, "xyz", 3},     {true, 0, 2, "z", 1}, {true, 0, 3, "", 0},     {true, 0, 4, "", 0},
      {true, 1, 0, "", 0},        {true, 2, 1, "", 0},
  };
  // Declared outside the loop so that s.direct stays valid for every case.
  const TcpPacket segment = Pkt(500, 7, "xyz");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.direct ? "direct" : "buffered") << " at " << c.ix << "," << c.offset);
    tcpStream s;
    if (c.direct) {
      s.direct = &segment;
    } else {
      s = GapStream();
    }
    TcpReader r(&s);
    r.Load(Offset{c.ix, c.offset});
    const auto rest = r.RestOfPacket();
    EXPECT_EQ(std::string(rest.begin(), rest.end()), c.rest);
    EXPECT_EQ(r.RemainingBytes(), c.remaining);
  }
}

TEST(TcpReader, SequenceWrapIsContiguous) {
  tcpStream s;
  s.packets.push_back(Pkt(0xFFFFFFFE, 1, "ab"));
  s.packets.push_back(Pkt(0, 1, "cd"));
  TcpReader r(&s);
  // 0xFFFFFFFE + 2 wraps to 0 in uint32 arithmetic, so both packets chain, for 4 readable bytes.
  EXPECT_EQ(r.PayloadStats(), (PayloadStatsResult{2, 2, 4}));
}

}  // namespace
}  // namespace zr::agents::proto::tcp::sniffer
