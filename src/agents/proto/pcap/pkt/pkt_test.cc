/*
 * Tests the frame decoder through NewPacketAllocless and NewPacket2, using frames built by the
 * shared fixtures. A table pairs each input (bytes, link type, captured length and wire length)
 * with the wanted status and, on success, the payload, IP version and header length. One
 * parameterized test checks every decoded field against the fixed segment described by V4Seg and
 * V6Seg. Separate tests cover address byte order, flag masking, timestamp carry, status names,
 * payload ownership by Clone, and IPv6 text forms.
 */
#include "agents/proto/pcap/pkt/pkt.h"

#include <gtest/gtest.h>

#include <functional>

#include "agents/proto/pcap/testing_pcap.h"

namespace zr::agents::proto::pcap::pkt {
namespace {

using fixtures::Ep;
using fixtures::Frame;
using fixtures::Segment;
using Bytes = std::vector<uint8_t>;

// Every successful table case decodes to this segment, and the status test checks these ports,
// sequence numbers and flags.
Segment V4Seg(std::string payload = "") {
  Segment s;
  s.src = Ep("10.0.0.5:40000");
  s.dst = Ep("10.0.0.1:5432");
  s.seq = 1000;
  s.ack = 2000;
  s.flags = kFlagACK | kFlagPSH;
  s.payload = std::move(payload);
  return s;
}

Segment V6Seg(std::string payload = "") {
  // Only the endpoints change to IPv6; the ports, sequence numbers and flags stay those of V4Seg.
  Segment s = V4Seg(std::move(payload));
  s.src = Ep("[2001:db8::5]:40000");
  s.dst = Ep("[2001:db8::1]:5432");
  return s;
}

// Inserts bytes after the first `at` bytes.
Bytes Insert(Bytes b, size_t at, Bytes extra) {
  // Inserted bytes shift every later byte, so callers patch any length field that the decoder
  // would check against them.
  b.insert(b.begin() + static_cast<long>(at), extra.begin(), extra.end());
  return b;
}

// caplen and len are kept separate from frame.size() so that a case can make them disagree.
struct Input {
  Bytes frame;
  int32_t dlt;
  uint32_t caplen;
  uint32_t len;
};

Input Whole(Bytes f, int32_t dlt) {
  // Both lengths equal the frame size, which describes a frame captured whole.
  auto n = static_cast<uint32_t>(f.size());
  return {std::move(f), dlt, n, n};
}

// A whole Ethernet frame of an IPv4 segment with the given bytes of the frame changed.
Input EthV4With(const std::string& payload, std::initializer_list<std::pair<size_t, uint8_t>> changes) {
  Bytes f = Frame(1, V4Seg(payload));
  // Offsets count from the start of the Ethernet frame, so an IP field sits at 14 plus its offset
  // in the IP header.
  for (const auto& [at, v] : changes) f[at] = v;
  return Whole(std::move(f), 1);
}

// One table row; a status other than Ok skips every field check.
struct Case {
  const char* name;
  std::function<Input()> make;
  PktDecodeStatus want;
  std::string payload = "";  // on success
  bool ipv4 = true;
  uint16_t headerLen = 0;  // on success; 0: the plain 40 (IPv4) or 60 (IPv6)
};

// Lets gtest print a failing case by its name instead of its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

PktDecodeStatus Decode(const Input& in, TcpPacket& p) {
  // This fixed time yields the 1700000000123456000 ns timestamp that the status test expects.
  pcap_pkthdr h{};
  h.ts.tv_sec = 1700000000;
  h.ts.tv_usec = 123456;
  h.caplen = in.caplen;
  h.len = in.len;
  return NewPacketAllocless(h, in.frame, in.dlt, p);
}

const Case kCases[] = {
    {"eth ipv4", [] { return Whole(Frame(1, V4Seg("hello")), 1); }, PktDecodeOk, "hello"},
    {"eth ipv6", [] { return Whole(Frame(1, V6Seg("hello6")), 1); }, PktDecodeOk, "hello6", false},
    {"sll ipv4", [] { return Whole(Frame(113, V4Seg("q")), 113); }, PktDecodeOk, "q"},
    {"sll ipv6", [] { return Whole(Frame(113, V6Seg("q6")), 113); }, PktDecodeOk, "q6", false},
    {"bsd ipv4", [] { return Whole(Frame(0, V4Seg("b")), 0); }, PktDecodeOk, "b"},
    {"bsd ipv6 family 30", [] { return Whole(Frame(0, V6Seg("b6")), 0); }, PktDecodeOk, "b6", false},
    {"bsd ipv6 family 24",
     [] {
       // Byte 0 of the loopback header is the low byte of the little-endian family, and 24 is
       // another accepted IPv6 family.
       Bytes f = Frame(0, V6Seg("x"));
       f[0] = 24;
       return Whole(f, 0);
     },
     PktDecodeOk, "x", false},
    {"bsd family 10",
     [] {
       // Family 10 is not an accepted value, so the frame fails even with a valid IPv6 packet
       // behind it.
       Bytes f = Frame(0, V6Seg("x"));
       f[0] = 10;
       return Whole(f, 0);
     },
     PktDecodeBsd},
    {"eth filler after ip packet",
     [] {
       // The bytes past the IP total length are link padding and must stay out of the payload,
       // which remains empty.
       Bytes f = Frame(1, V4Seg());
       f.resize(60, 0);  // 14 + 40 bytes of IP, 6 filler bytes
       return Whole(f, 1);
     },
     PktDecodeOk, ""},
    {"eth one vlan tag",
     [] {
       Bytes f = Frame(1, V4Seg("v"));
       // The tag inserted at 12 puts 0x8100 where the type was, and the IPv4 type follows 4 bytes
       // later.
       f = Insert(f, 12, {0x81, 0x00, 0x00, 0x64});
       return Whole(f, 1);
     },
     PktDecodeOk, "v"},
    {"eth qinq tags",
     [] {
       Bytes f = Frame(1, V4Seg("vv"));
       // Two tags, 0x88A8 then 0x8100, so the walk skips 8 bytes before it reaches the IPv4 type.
       f = Insert(f, 12, {0x88, 0xA8, 0x00, 0x01, 0x81, 0x00, 0x00, 0x64});
       return Whole(f, 1);
     },
     PktDecodeOk, "vv"},
    {"eth type zero reads ipv4 at 16",
     [] {
       Bytes f = Frame(1, V4Seg("z"));
       // A zero type with two filler bytes inserted after it, so the IPv4 header starts at 16.
       f[12] = 0;
       f[13] = 0;
       f = Insert(f, 14, {0xAA, 0xAA});
       return Whole(f, 1);
     },
     PktDecodeOk, "z"},
    {"eth other ethertype",
     [] {
       Bytes f = Frame(1, V4Seg());
       // Type 0x0806 is neither an IP type nor a tag.
       f[12] = 0x08;
       f[13] = 0x06;
       return Whole(f, 1);
     },
     PktDecodeEth},
    {"sll vlan tag",
     [] {
       Bytes f = Frame(113, V4Seg("t"));
       // The tag takes the place of the cooked protocol field, so the original type follows at 18
       // and the IP header at 20.
       f = Insert(f, 14, {0x81, 0x00, 0x00, 0x05});
       return Whole(f, 113);
     },
     PktDecodeOk, "t"},
    {"sll proto 4 then ipv4 at 18",
     [] {
       Bytes f = Frame(113, V4Seg("s"));
       // Protocol 4 at 14 with 0x0800 four bytes later, so the walk steps 4 bytes and finds IPv4
       // at 20.
       f[14] = 0x00;
       f[15] = 0x04;
       f = Insert(f, 16, {0x00, 0x00, 0x08, 0x00});
       return Whole(f, 113);
     },
     PktDecodeOk, "s"},
    {"sll proto 4 then 0x0001",
     [] {
       Bytes f = Frame(113, V4Seg("s"));
       f[14] = 0x00;
       f[15] = 0x04;
       // The word after protocol 4 is not an IP type, so the cooked header is rejected.
       f = Insert(f, 16, {0x00, 0x00, 0x00, 0x01});
       return Whole(f, 113);
     },
     PktDecodeSll},
    {"sll caplen is len plus 16",
     [] {
       Input in = Whole(Frame(113, V4Seg("p")), 113);
       // A caplen 16 bytes above len is accepted for cooked capture only.
       in.len -= 16;
       return in;
     },
     PktDecodeOk, "p"},
    {"sll caplen is len plus 4",
     [] {
       Input in = Whole(Frame(113, V4Seg("p")), 113);
       // A 4-byte excess fits neither accepted relation, and because caplen is above len the
       // status is PktDecodeLong.
       in.len -= 4;
       return in;
     },
     PktDecodeLong},
    {"cut by snapshot length",
     [] {
       // A 96-byte snapshot of a 1514-byte frame fails on the lengths before any layer is read.
       Input in = Whole(Frame(1, V4Seg(std::string(200, 'x'))), 1);
       in.frame.resize(96);
       in.caplen = 96;
       in.len = 1514;
       return in;
     },
     PktDecodeShort},
    {"unknown dlt", [] { return Whole(Frame(1, V4Seg()), 105); }, PktDecodeUnkDlt},
    {"ipv4 header length 4",
     [] {
       Bytes f = Frame(1, V4Seg());
       // A header length nibble of 4 means 16 bytes, under the 20-byte minimum.
       f[14] = 0x44;
       return Whole(f, 1);
     },
     PktDecodeInvIP4},
    {"ipv4 udp",
     [] {
       Bytes f = Frame(1, V4Seg());
       // Protocol 17 replaces TCP.
       f[14 + 9] = 17;
       return Whole(f, 1);
     },
     PktDecodeInvIP4},
    {"ipv4 fragment with more to come",
     [] {
       Bytes f = Frame(1, V4Seg());
       // 0x20 in the high flags byte is the more-fragments bit.
       f[14 + 6] = 0x20;
       return Whole(f, 1);
     },
     PktDecodeInvIP4},
    {"ipv4 fragment at offset 1480",
     [] {
       Bytes f = Frame(1, V4Seg());
       // The flags are clear, but the fragment offset is nonzero.
       f[14 + 6] = 0x00;
       f[14 + 7] = 185;  // 185 * 8 = 1480
       return Whole(f, 1);
     },
     PktDecodeInvIP4},
    {"ipv4 with don't fragment set",
     [] {
       Bytes f = Frame(1, V4Seg());
       // Only the don't-fragment bit is set, and the fragment mask ignores it.
       f[14 + 6] = 0x40;
       return Whole(f, 1);
     },
     PktDecodeOk},
    // The flags byte: don't fragment with offset 256 * 8; the reserved flag alone.
    {"ipv4 fragment offset in the flags byte",
     [] {
       return EthV4With("", {{14 + 6, 0x41}});
     },
     PktDecodeInvIP4},
    {"ipv4 with the reserved flag, a type of service and a ttl",
     [] {
       // Type of service, the reserved flag and the TTL lie outside the checked bits, so they must
       // not change the result.
       return EthV4With("t", {{14 + 1, 0xB8}, {14 + 6, 0x80}, {14 + 8, 1}});
     },
     PktDecodeOk, "t"},
    {"ethernet type 0x0801",
     [] {
       // 0x0801 differs from the IPv4 type only in its low byte, which the inline word compare
       // must still catch.
       return EthV4With("", {{13, 0x01}});
     },
     PktDecodeEth},
    {"ipv4 with options",
     [] {
       // Four option bytes follow the 20-byte IP header. The length nibble becomes 6 (24 bytes)
       // and the total length grows by 4, which gives a HeaderLen of 44.
       Bytes f = Insert(Frame(1, V4Seg("opt")), 14 + 20, {1, 1, 1, 0});  // NOP NOP NOP END
       f[14] = 0x46;
       f[14 + 3] += 4;
       return Whole(f, 1);
     },
     PktDecodeOk, "opt", true, 44},
    {"ipv4 options cut after the fixed tcp header",
     [] {
       Bytes f = Insert(Frame(1, V4Seg()), 14 + 20, {1, 1, 1, 0});
       f[14] = 0x46;
       f[14 + 3] += 4;
       // With a 24-byte IP header the TCP header starts at 38, so cutting the frame at 54 leaves
       // only 16 of its 20 fixed bytes.
       f.resize(14 + 20 + 20);
       return Whole(f, 1);
     },
     PktDecodeInvTCP4},
    {"ipv4 version 6 nibble",
     [] {
       Bytes f = Frame(1, V4Seg());
       // A version nibble of 6 inside a frame typed as IPv4.
       f[14] = 0x65;
       return Whole(f, 1);
     },
     PktDecodeInvIP4},
    {"tcp data offset 4",
     [] {
       Bytes f = Frame(1, V4Seg());
       // A data offset of 4 words is 16 bytes, under the TCP minimum.
       f[14 + 20 + 12] = 0x40;
       return Whole(f, 1);
     },
     PktDecodeInvTCP4},
    {"ipv4 total length 39",
     [] {
       Bytes f = Frame(1, V4Seg());
       // A total length of 39 is one byte under the 40 header bytes.
       f[14 + 2] = 0;
       f[14 + 3] = 39;
       return Whole(f, 1);
     },
     PktDecodeInv4},
    {"tcp options",
     [] {
       Bytes f = Insert(Frame(1, V4Seg("o")), 14 + 20 + 20, {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2});  // timestamps
       // A data offset of 8 words gives 32 bytes, so the 12 option bytes grow the total length by
       // 12 and HeaderLen becomes 52.
       f[14 + 20 + 12] = 0x80;
       f[14 + 3] += 12;
       return Whole(f, 1);
     },
     PktDecodeOk, "o", true, 52},
    {"tcp options and a total length that ends inside them",
     [] {
       Bytes f = Insert(Frame(1, V4Seg("o")), 14 + 20 + 20, {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2});
       f[14 + 20 + 12] = 0x80;
       // A total length of 51 is one byte short of the 52 header bytes.
       f[14 + 3] = 51;
       return Whole(f, 1);
     },
     PktDecodeInv4},
    {"ipv4 total length beyond capture",
     [] {
       Bytes f = Frame(1, V4Seg("abcdef"));
       // A total of 1500 claims far more payload than was captured, so the payload is clamped to
       // the six captured bytes.
       f[14 + 2] = 0x05;
       f[14 + 3] = 0xDC;
       return Whole(f, 1);
     },
     PktDecodeOk, "abcdef"},
    {"ipv6 hop by hop",
     [] {
       Bytes f = Frame(1, V6Seg());
       // A next header of 0 replaces TCP.
       f[14 + 6] = 0;
       return Whole(f, 1);
     },
     PktDecodeInvIP6},
    {"ipv6 tcp offset 4",
     [] {
       Bytes f = Frame(1, V6Seg());
       // A TCP data offset of 4 words behind an IPv6 header.
       f[14 + 40 + 12] = 0x40;
       return Whole(f, 1);
     },
     PktDecodeInvTCP6},
    {"ipv6 payload length below tcp header",
     [] {
       Bytes f = Frame(1, V6Seg());
       // A payload length of 19 is under the 20-byte TCP header.
       f[14 + 4] = 0;
       f[14 + 5] = 19;
       return Whole(f, 1);
     },
     PktDecodeInv6},
    // Frames that end inside a header get the status of the layer they end in.
    {"eth cut in link header", [] { return Whole(Bytes(13, 0), 1); }, PktDecodeEth},
    {"sll cut in link header", [] { return Whole(Bytes(15, 0), 113); }, PktDecodeSll},
    {"bsd cut in family",
     [] {
       // Three bytes cannot hold the 4-byte family.
       return Whole(Bytes{2, 0, 0}, 0);
     },
     PktDecodeBsd},
    {"eth cut in ipv4 header",
     [] {
       Bytes f = Frame(1, V4Seg());
       // One byte short of a 20-byte IPv4 header.
       f.resize(14 + 19);
       return Whole(f, 1);
     },
     PktDecodeInvIP4},
    {"eth cut in ipv4 options",
     [] {
       Bytes f = Frame(1, V4Seg());
       f[14] = 0x4F;  // 60-byte IP header
       // Only 40 of the 60 claimed IP header bytes are captured.
       f.resize(14 + 40);
       return Whole(f, 1);
     },
     PktDecodeInvIP4},
    {"eth cut in tcp header",
     [] {
       Bytes f = Frame(1, V4Seg());
       // One byte short of the fixed TCP header.
       f.resize(14 + 20 + 19);
       return Whole(f, 1);
     },
     PktDecodeInvTCP4},
    {"eth cut in tcp options",
     [] {
       // The TCP header claims 60 bytes, but the frame ends right after its 20 fixed bytes.
       Bytes f = Frame(1, V4Seg());
       f[14 + 20 + 12] = 0xF0;  // 60-byte TCP header
       return Whole(f, 1);
     },
     PktDecodeInvTCP4},
    {"eth cut in tcp options that the total length covers",
     [] {
       Bytes f = Frame(1, V4Seg());
       f[14 + 20 + 12] = 0xF0;
       // A total length of 80 covers the claimed headers, but the captured bytes still do not, so
       // the TCP check decides the status.
       f[14 + 3] = 80;
       return Whole(f, 1);
     },
     PktDecodeInvTCP4},
    {"eth cut in ipv6 header",
     [] {
       Bytes f = Frame(1, V6Seg());
       // One byte short of the 40-byte IPv6 header.
       f.resize(14 + 39);
       return Whole(f, 1);
     },
     PktDecodeInvIP6},
    {"eth cut in tcp header over ipv6",
     [] {
       Bytes f = Frame(1, V6Seg());
       // Only 10 of the 20 fixed TCP bytes are captured.
       f.resize(14 + 40 + 10);
       return Whole(f, 1);
     },
     PktDecodeInvTCP6},
    {"empty frame", [] { return Whole(Bytes{}, 1); }, PktDecodeEth},
};

class DecodeTest : public testing::TestWithParam<Case> {};

TEST_P(DecodeTest, Status) {
  const Case& c = GetParam();
  Input in = c.make();
  TcpPacket p;
  // On a mismatch, the message names the status actually returned.
  ASSERT_EQ(Decode(in, p), c.want) << c.name << " got " << String(Decode(in, p));
  if (c.want != PktDecodeOk) return;
  EXPECT_EQ(std::string(p.Payload.begin(), p.Payload.end()), c.payload);
  EXPECT_EQ(p.IsIPv4, c.ipv4);
  EXPECT_EQ(p.Seq, 1000u);
  EXPECT_EQ(p.AckSeq, 2000u);
  EXPECT_EQ(p.Source, 40000);
  EXPECT_EQ(p.Dest, 5432);
  EXPECT_EQ(p.Flags, kFlagACK | kFlagPSH);
  EXPECT_EQ(p.HeaderLen, c.headerLen != 0 ? c.headerLen : (c.ipv4 ? 40 : 60));
  // The decoder never sets Saved or IsRequest.
  EXPECT_FALSE(p.Saved);
  EXPECT_FALSE(p.IsRequest);
  // 1700000000 s plus 123456 µs, expressed in nanoseconds.
  EXPECT_EQ(p.Timestamp.time_since_epoch().count(), 1700000000123456000);
  // The payload must end inside the input buffer, because the decoder spans the frame rather than
  // copying it.
  EXPECT_EQ(p.Payload.data() + p.Payload.size() <= in.frame.data() + in.frame.size(), true);
  if (c.ipv4) {
    EXPECT_EQ(p.GetSrc(), "10.0.0.5:40000");
    EXPECT_EQ(p.GetDst(), "10.0.0.1:5432");
    // IPv4 leaves the three upper words of each address at zero.
    EXPECT_EQ(p.SrcAddr1 | p.SrcAddr2 | p.SrcAddr3 | p.DstAddr1 | p.DstAddr2 | p.DstAddr3, 0u);
  } else {
    EXPECT_EQ(p.GetSrc(), "[2001:db8::5]:40000");
    EXPECT_EQ(p.GetDst(), "[2001:db8::1]:5432");
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, DecodeTest, testing::ValuesIn(kCases), [](const auto& info) {
  std::string n;
  // Test names may hold only letters, digits and underscores, so every other character of the case
  // name becomes '_'.
  for (char ch : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return n;
});

TEST(Decode, RawAddressWordsKeepNetworkOrder) {
  TcpPacket p;
  ASSERT_EQ(Decode(Whole(Frame(1, V4Seg()), 1), p), PktDecodeOk);
  // In memory, the first word holds the address bytes in wire order: 10 first and 5 last for
  // 10.0.0.5.
  const auto* b = reinterpret_cast<const uint8_t*>(&p.SrcAddr0);
  EXPECT_EQ(b[0], 10);
  EXPECT_EQ(b[3], 5);
}

TEST(Decode, FlagsAndTimestampCarry) {
  struct FlagCase {
    uint16_t flags;
    uint16_t want;
  };
  // NS is bit 8 of the flags, and the 0x1FF mask keeps it along with the eight low bits.
  for (auto fc : {FlagCase{kFlagSYN | kFlagACK, 0x012}, FlagCase{kFlagNS | kFlagFIN, 0x101}}) {
    Segment s = V4Seg();
    s.flags = fc.flags;
    TcpPacket p;
    ASSERT_EQ(Decode(Whole(Frame(1, s), 1), p), PktDecodeOk);
    EXPECT_EQ(p.Flags, fc.want);
  }
  Bytes f = Frame(1, V4Seg());
  pcap_pkthdr h{};
  h.ts.tv_sec = 10;
  h.ts.tv_usec = 2500000;  // carried into whole seconds
  h.caplen = h.len = static_cast<uint32_t>(f.size());
  TcpPacket p;
  ASSERT_EQ(NewPacketAllocless(h, f, 1, p), PktDecodeOk);
  // 10 s plus 2500000 µs is 12.5 s, because the microseconds are added without a range check.
  EXPECT_EQ(p.Timestamp.time_since_epoch().count(), 12500000000);
}

TEST(Status, Names) {
  const char* want[] = {"ok",     "long",    "short", "sll",    "eth",     "bsd",  "unkdlt",
                        "invip4", "invtcp4", "inv4",  "invip6", "invtcp6", "inv6", "unknown"};
  for (int i = 0; i < kPktDecodeStatusCount; i++) EXPECT_EQ(String(static_cast<PktDecodeStatus>(i)), want[i]);
  // A value past the table prints as "unknown".
  EXPECT_EQ(String(static_cast<PktDecodeStatus>(200)), "unknown");
}

TEST(Clone, CopiesPayloadOnce) {
  Bytes f = Frame(1, V4Seg("payload"));
  pcap_pkthdr h{};
  h.caplen = h.len = static_cast<uint32_t>(f.size());
  auto p = NewPacket2(h, f, 1);
  ASSERT_TRUE(p.has_value());
  TcpPacket c = p->Clone();
  EXPECT_TRUE(c.Saved);
  // The clone points at a buffer of its own, not into the frame.
  EXPECT_NE(c.Payload.data(), p->Payload.data());
  f.assign(f.size(), 0);  // the capture buffer is reused
  EXPECT_EQ(std::string(c.Payload.begin(), c.Payload.end()), "payload");
  TcpPacket c2 = c.Clone();
  EXPECT_EQ(c2.Payload.data(), c.Payload.data());  // saved packets share their copy
  EXPECT_EQ(c2.Seq, c.Seq);

  Bytes e = Frame(1, V4Seg());
  h.caplen = h.len = static_cast<uint32_t>(e.size());
  auto empty = NewPacket2(h, e, 1);
  ASSERT_TRUE(empty.has_value());
  // Cloning an empty payload still marks the copy as saved.
  EXPECT_TRUE(empty->Clone().Payload.empty());
  EXPECT_TRUE(empty->Clone().Saved);

  h.caplen = 3;
  // With caplen 3 under len the frame no longer decodes, so NewPacket2 returns nothing.
  EXPECT_FALSE(NewPacket2(h, e, 1).has_value());
}

TEST(Endpoint, IPv6Texts) {
  struct C {
    const char* in;
    const char* want;
  };
  const C cases[] = {
      {"[::1]:5432", "[::1]:5432"},
      {"[2001:db8:0:0:1:0:0:1]:1", "[2001:db8::1:0:0:1]:1"},
      {"[2001:db8:0:1:1:1:1:1]:1", "[2001:db8:0:1:1:1:1:1]:1"},
      {"[::ffff:10.1.2.3]:80", "[10.1.2.3]:80"},
      {"[fe80::]:2", "[fe80::]:2"},
      {"[::]:3", "[::]:3"},
  };
  // Each case decodes an IPv6 frame with the given source and compares the text from GetSrc,
  // covering mapped addresses, ties between zero runs and all-zero addresses.
  for (const auto& c : cases) {
    Segment s = V6Seg();
    s.src = Ep(c.in);
    TcpPacket p;
    ASSERT_EQ(Decode(Whole(Frame(1, s), 1), p), PktDecodeOk);
    EXPECT_EQ(p.GetSrc(), c.want);
  }
}

}  // namespace
}  // namespace zr::agents::proto::pcap::pkt
