#pragma once
// One captured frame decoded in place into a TCP segment. The decoder writes into a caller-owned
// record and leaves the payload in the capture buffer; Clone makes a copy that may outlive it.
#include <pcap/pcap.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/wire/cursor.h"

namespace zr::agents::proto::pcap::pkt {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// Link-layer types the decoder knows.
inline constexpr int32_t kDltNull = 0;        // BSD loopback
inline constexpr int32_t kDltEthernet = 1;    // DLT_EN10MB
inline constexpr int32_t kDltLinuxSll = 113;  // Linux cooked capture

// TCP flag bits of TcpPacket::Flags.
inline constexpr uint16_t kFlagFIN = 0x001;
inline constexpr uint16_t kFlagSYN = 0x002;
inline constexpr uint16_t kFlagRST = 0x004;
inline constexpr uint16_t kFlagPSH = 0x008;
inline constexpr uint16_t kFlagACK = 0x010;
inline constexpr uint16_t kFlagURG = 0x020;
inline constexpr uint16_t kFlagECE = 0x040;
inline constexpr uint16_t kFlagCWR = 0x080;
inline constexpr uint16_t kFlagNS = 0x100;

enum PktDecodeStatus : uint8_t {
  PktDecodeOk = 0,
  PktDecodeLong = 1,
  PktDecodeShort = 2,
  PktDecodeSll = 3,
  PktDecodeEth = 4,
  PktDecodeBsd = 5,
  PktDecodeUnkDlt = 6,
  PktDecodeInvIP4 = 7,
  PktDecodeInvTCP4 = 8,
  PktDecodeInv4 = 9,
  PktDecodeInvIP6 = 10,
  PktDecodeInvTCP6 = 11,
  PktDecodeInv6 = 12,
  PktDecodeUnknown = 13,
};
inline constexpr int kPktDecodeStatusCount = 14;

// "ok", "long", ... "unknown"; values above 13 print as "unknown".
std::string_view String(PktDecodeStatus s);

struct TcpPacket {
  // Addresses as they lie in the packet: word 0 holds address bytes 0-3 in memory order. The words
  // an IPv4 address leaves zero lie together, so that a decoded IPv4 header clears them at once.
  uint32_t DstAddr0 = 0, SrcAddr0 = 0;
  uint32_t DstAddr1 = 0, DstAddr2 = 0, DstAddr3 = 0;
  uint32_t SrcAddr1 = 0, SrcAddr2 = 0, SrcAddr3 = 0;
  uint32_t AckSeq = 0;  // host order
  uint32_t Seq = 0;     // host order
  uint16_t Source = 0;  // host order
  uint16_t Dest = 0;    // host order
  uint16_t Flags = 0;
  uint16_t HeaderLen = 0;  // IP header plus TCP header bytes
  bool IsRequest = false;  // set by the sniffer, never by the decoder
  bool Saved = false;      // Payload is a private copy made by Clone
  bool IsIPv4 = false;
  Time Timestamp{};
  // Until Clone copies it, Payload points into the capture library's buffer and is valid only
  // during the capture callback.
  std::span<const uint8_t> Payload;
  // Owner of Payload's bytes once Saved; shared between clones of a saved packet.
  std::shared_ptr<const uint8_t[]> Storage;

  // A copy whose payload the copy owns (a saved packet shares its private payload).
  TcpPacket Clone() const;

  // "a.b.c.d:port" or "[v6]:port".
  std::string GetSrc() const;
  std::string GetDst() const;

  bool HasFlag(uint16_t f) const { return (Flags & f) != 0; }
};

// The decoder's parts shared by the inline path of the common frame (NewPacketAllocless, below) and
// the walk over the layers in pkt.cc.
namespace detail {

constexpr uint16_t kEtherIPv4 = 0x0800;

// The captured bytes of one frame. Each header's bounds are checked once; its fields are then
// read straight from the frame.
struct Frame {
  const uint8_t* p;
  size_t n;

  bool Has(size_t off, size_t len) const { return off <= n && len <= n - off; }
  bool U16(size_t off, uint16_t& v) const {
    if (!Has(off, 2)) return false;
    v = platform::wire::Be16At(p + off);
    return true;
  }
  // The readers below: the caller checked the bounds.
  uint16_t Be16(size_t off) const { return platform::wire::Be16At(p + off); }
  uint32_t Be32(size_t off) const { return platform::wire::Be32At(p + off); }
  uint32_t RawWord(size_t off) const {  // memory order
    uint32_t w;
    std::memcpy(&w, p + off, 4);
    return w;
  }
};

[[gnu::always_inline]] inline void SetTimestamp(const pcap_pkthdr& hdr, TcpPacket& dst) {
  // Unsigned arithmetic: an absurd header time wraps instead of overflowing.
  const uint64_t ns =
      static_cast<uint64_t>(hdr.ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(hdr.ts.tv_usec) * 1000ull;
  dst.Timestamp = Time(std::chrono::nanoseconds(static_cast<int64_t>(ns)));
}

// The fields of an IPv4 header at ip of ipLen bytes, followed by a TCP header of tcpLen bytes.
[[gnu::always_inline]] inline void ReadIPv4(const Frame& f, size_t ip, size_t ipLen, size_t tcpLen, TcpPacket& dst) {
  dst.DstAddr0 = f.RawWord(ip + 16);
  dst.SrcAddr0 = f.RawWord(ip + 12);
  dst.DstAddr1 = dst.DstAddr2 = dst.DstAddr3 = 0;
  dst.SrcAddr1 = dst.SrcAddr2 = dst.SrcAddr3 = 0;
  dst.HeaderLen = static_cast<uint16_t>(ipLen + tcpLen);
}

// Fills the TCP fields common to both IP versions from the TCP header at t (of tcpLen bytes, all
// captured) and points the payload at the captured part of its payloadLen bytes.
[[gnu::always_inline]] inline void ReadTcp(const Frame& f, size_t t, size_t tcpLen, uint64_t payloadLen,
                                           TcpPacket& dst) {
  dst.Source = f.Be16(t);
  dst.Dest = f.Be16(t + 2);
  dst.Seq = f.Be32(t + 4);
  dst.AckSeq = f.Be32(t + 8);
  dst.Flags = static_cast<uint16_t>(f.Be16(t + 12) & 0x1FF);
  const size_t start = t + tcpLen;
  const size_t avail = f.n - start;
  dst.Payload = std::span<const uint8_t>(f.p + start, static_cast<size_t>(std::min<uint64_t>(payloadLen, avail)));
  if (dst.Storage) dst.Storage.reset();  // only a clone owns its bytes
}

// The common frame: whole, untagged Ethernet, a 20-byte IPv4 header of an unfragmented TCP segment
// whose header is captured whole. Its checks lie at fixed offsets and decide it in one pass; any
// other frame is left to the walk over the layers, which gives this one the same result.
inline bool DecodePlainEthernetIPv4(const pcap_pkthdr& hdr, const Frame& f, TcpPacket& dst) {
  constexpr size_t kIp = 14, kTcp = kIp + 20;
  if (hdr.caplen != hdr.len || !f.Has(0, kTcp + 20)) return false;
  // Two words decide the layers: bytes 12-14 hold the IPv4 type and a version 4 header of 20 bytes;
  // bytes 20-23 hold no fragment flag or offset (the don't-fragment bit aside) and protocol 6.
  if ((platform::wire::Le32At(f.p + 12) & 0x00FFFFFFu) != 0x00450008u ||
      (platform::wire::Le32At(f.p + kIp + 6) & 0xFF00FF3Fu) != 0x06000000u)
    return false;
  const size_t tcpLen = (f.p[kTcp + 12] >> 2) & 0x3Cu;  // the data offset, in bytes
  const uint16_t total = f.Be16(kIp + 2);
  if (tcpLen < 20 || !f.Has(kTcp, tcpLen) || total < 20 + tcpLen) return false;
  SetTimestamp(hdr, dst);
  dst.IsIPv4 = true;
  ReadIPv4(f, kIp, 20, tcpLen, dst);
  ReadTcp(f, kTcp, tcpLen, total - dst.HeaderLen, dst);
  return true;
}

// The walk over the layers, for any frame.
PktDecodeStatus DecodeAnyFrame(const pcap_pkthdr& hdr, std::span<const uint8_t> frame, int32_t linkType,
                               TcpPacket& dst);

}  // namespace detail

// Decodes one frame into dst; on PktDecodeOk dst holds the segment. Allocates nothing, reads no
// byte outside frame (nor beyond hdr.caplen). The common frame is decoded inline, in the capture
// loop's own code.
inline PktDecodeStatus NewPacketAllocless(const pcap_pkthdr& hdr, std::span<const uint8_t> frame, int32_t linkType,
                                          TcpPacket& dst) {
  if (linkType == kDltEthernet) {
    const detail::Frame f{frame.data(), std::min<size_t>(hdr.caplen, frame.size())};
    if (detail::DecodePlainEthernetIPv4(hdr, f, dst)) return PktDecodeOk;
  }
  return detail::DecodeAnyFrame(hdr, frame, linkType, dst);
}

// The allocating form: a new packet, or none when the frame does not decode.
std::optional<TcpPacket> NewPacket2(const pcap_pkthdr& hdr, std::span<const uint8_t> frame, int32_t linkType);

// Endpoint text of raw address words (as stored in TcpPacket) and a port.
std::string EndpointText(bool ipv4, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint16_t port);

// Standard IPv6 text of 16 bytes (an IPv4-mapped address prints dotted).
std::string IPv6Text(const uint8_t b[16]);

}  // namespace zr::agents::proto::pcap::pkt
