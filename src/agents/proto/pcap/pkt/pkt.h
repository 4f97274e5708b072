#pragma once
// One captured frame decoded in place into a TCP segment. The decoder writes into a caller-owned
// record and leaves the payload in the capture buffer; Clone makes a copy that may outlive it.
#include <pcap/pcap.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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
  // Addresses as they lie in the packet: word 0 holds address bytes 0-3 in memory order.
  uint32_t DstAddr0 = 0, DstAddr1 = 0, DstAddr2 = 0, DstAddr3 = 0;
  uint32_t SrcAddr0 = 0, SrcAddr1 = 0, SrcAddr2 = 0, SrcAddr3 = 0;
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

// Decodes one frame into dst; on PktDecodeOk dst holds the segment. Allocates nothing, reads no
// byte outside frame (nor beyond hdr.caplen).
PktDecodeStatus NewPacketAllocless(const pcap_pkthdr& hdr, std::span<const uint8_t> frame, int32_t linkType,
                                   TcpPacket& dst);

// The allocating form: a new packet, or none when the frame does not decode.
std::optional<TcpPacket> NewPacket2(const pcap_pkthdr& hdr, std::span<const uint8_t> frame, int32_t linkType);

// Endpoint text of raw address words (as stored in TcpPacket) and a port.
std::string EndpointText(bool ipv4, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint16_t port);

// Standard IPv6 text of 16 bytes (an IPv4-mapped address prints dotted).
std::string IPv6Text(const uint8_t b[16]);

}  // namespace zr::agents::proto::pcap::pkt
