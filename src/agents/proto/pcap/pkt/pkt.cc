/*
 * Decodes one captured link-layer frame into a TcpPacket whenever the inline Ethernet/IPv4 path in
 * the header declines it, and prints decode statuses and packet endpoints as text. DecodeAnyFrame
 * checks the capture lengths, walks the link header (Linux cooked capture, Ethernet with any stack
 * of VLAN tags, or BSD loopback) to find the IP header, then checks the IPv4 or IPv6 header and
 * the TCP header. It fills dst through the same SetTimestamp, ReadIPv4 and ReadTcp helpers that
 * the inline path uses. The payload stays a span into the caller's frame, and Clone copies it into
 * shared storage so the packet can outlive the capture buffer. IPv6Text and EndpointText turn the
 * raw, memory-order address words back into bytes for printing.
 */
#include "agents/proto/pcap/pkt/pkt.h"

#include <cstring>

namespace zr::agents::proto::pcap::pkt {

namespace {

// Indexed by PktDecodeStatus value, so its order must match the enum, with "unknown" last at index
// 13.
constexpr std::string_view kStatusNames[kPktDecodeStatusCount] = {
    "ok",     "long",    "short", "sll",    "eth",     "bsd",  "unkdlt",
    "invip4", "invtcp4", "inv4",  "invip6", "invtcp6", "inv6", "unknown",
};

constexpr uint16_t kEtherIPv6 = 0x86DD;

// These are the three tag types that the link walks skip; each tag takes 4 bytes before the next
// type field.
bool IsVlanTag(uint16_t t) { return t == 0x8100 || t == 0x9100 || t == 0x88A8; }

}  // namespace

std::string_view String(PktDecodeStatus s) {
  // Any value at or past the count, such as 200, falls back to the "unknown" entry, so the table
  // is never read out of range.
  return s < kPktDecodeStatusCount ? kStatusNames[s] : kStatusNames[PktDecodeUnknown];
}

namespace detail {

PktDecodeStatus DecodeAnyFrame(const pcap_pkthdr& hdr, std::span<const uint8_t> frame, int32_t linkType,
                               TcpPacket& dst) {
  const uint64_t caplen = hdr.caplen;
  const uint64_t len = hdr.len;
  // A frame must be captured whole, and Linux cooked capture also accepts exactly 16 more captured
  // bytes than the wire length. A caplen of 96 with a len of 1514 gives PktDecodeShort, and any
  // caplen above len gives PktDecodeLong.
  if (!(caplen == len || (linkType == kDltLinuxSll && caplen == len + 16))) {
    return caplen > len ? PktDecodeLong : PktDecodeShort;
  }
  // Reads stop at the smaller of caplen and the buffer, so no bounds check below can pass on bytes
  // past either one.
  const Frame f{frame.data(), static_cast<size_t>(std::min<uint64_t>(caplen, frame.size()))};

  // These fields are written before any layer check, so after a failing status dst is partly
  // updated and is meaningful only on PktDecodeOk.
  SetTimestamp(hdr, dst);
  // IPv4 is the default, and only an IPv6 type or family below clears it; this is why an Ethernet
  // type of zero decodes as IPv4.
  dst.IsIPv4 = true;

  size_t ip = 0;
  switch (linkType) {
    case kDltLinuxSll: {
      size_t pos = 0;
      for (;;) {
        uint16_t proto;
        // The protocol field sits at byte 14 of the 16-byte cooked header and moves 4 bytes later
        // for each word skipped. A frame too short to hold it gives PktDecodeSll.
        if (!f.U16(pos + 14, proto)) return PktDecodeSll;
        if (proto == kEtherIPv4 || proto == kEtherIPv6) {
          dst.IsIPv4 = proto == kEtherIPv4;
          ip = pos + 16;
          break;
        }
        if (IsVlanTag(proto)) {
          pos += 4;
          continue;
        }
        uint16_t inner;
        // Any other protocol is accepted only when the word 4 bytes later is an IP type; the loop
        // then steps 4 bytes and finds that type. For example, protocol 0x0004 at 14 with 0x0800
        // at 18 puts the IP header at 20.
        if (!f.U16(pos + 18, inner) || (inner != kEtherIPv4 && inner != kEtherIPv6)) return PktDecodeSll;
        pos += 4;
      }
      break;
    }
    case kDltEthernet: {
      // The common frame, untagged IPv4, without the walk over tags.
      if (f.Has(12, 2) && f.Be16(12) == kEtherIPv4) {
        ip = 14;
        break;
      }
      size_t pos = 0;
      for (;;) {
        uint16_t type;
        if (!f.U16(pos + 12, type)) return PktDecodeEth;
        // A zero type is read as IPv4 two bytes further on than usual, at 16 for an untagged
        // frame.
        if (type == 0x0000) {
          ip = pos + 16;
          break;
        }
        if (type == kEtherIPv4 || type == kEtherIPv6) {
          dst.IsIPv4 = type == kEtherIPv4;
          ip = pos + 14;
          break;
        }
        if (!IsVlanTag(type)) return PktDecodeEth;
        pos += 4;
      }
      break;
    }
    case kDltNull: {
      if (!f.Has(0, 4)) return PktDecodeBsd;
      // The family is written in the capturing host's byte order: little-endian here.
      const uint32_t family = platform::wire::Le32At(f.p);
      // Family 2 selects IPv4, and 24, 28 or 30 select IPv6. In every case the IP header starts
      // right after the 4-byte family field.
      if (family == 2) {
        ip = 4;
      } else if (family == 24 || family == 28 || family == 30) {
        dst.IsIPv4 = false;
        ip = 4;
      } else {
        return PktDecodeBsd;
      }
      break;
    }
    default: return PktDecodeUnkDlt;
  }

  size_t tcp = 0;
  size_t tcpLen = 0;
  uint64_t payloadLen = 0;
  if (dst.IsIPv4) {
    // The common header, 20 bytes without options with a whole fixed TCP header behind it, takes
    // one bounds check; any other is checked step by step. Both give the same status.
    size_t ipLen = 20;
    const bool plain = f.Has(ip, 40) && f.p[ip] == 0x45;
    if (!plain) {
      // The version nibble must be 4, and the low nibble counts 32-bit words: 0x46 gives 24 bytes,
      // while 0x44 gives 16 and fails.
      if (!f.Has(ip, 20) || (f.p[ip] >> 4) != 4) return PktDecodeInvIP4;
      ipLen = size_t{f.p[ip] & 0x0Fu} * 4;
      if (ipLen < 20 || !f.Has(ip, ipLen)) return PktDecodeInvIP4;
    }
    // Protocol 6 (TCP) is required. The fragment mask that follows keeps the more-fragments bit
    // and the 13-bit offset but ignores the don't-fragment and reserved bits, so a flags byte of
    // 0x41 leaves offset 256 and fails.
    if (f.p[ip + 9] != 6) return PktDecodeInvIP4;
    // A fragment (more fragments to come, or an offset) starts no TCP header of its own.
    if ((f.Be16(ip + 6) & 0x3FFF) != 0) return PktDecodeInvIP4;
    tcp = ip + ipLen;
    // On the plain path, the 40-byte check already covered the fixed TCP header.
    if (!plain && !f.Has(tcp, 20)) return PktDecodeInvTCP4;
    // The high nibble of byte 12 is the data offset in 32-bit words, so 0x80 gives a 32-byte
    // header.
    tcpLen = static_cast<size_t>(f.p[tcp + 12] >> 4) * 4;
    if (tcpLen < 20 || !f.Has(tcp, tcpLen)) return PktDecodeInvTCP4;
    const uint16_t total = f.Be16(ip + 2);
    // The total length must cover both headers, but it may exceed the captured bytes. For example,
    // a total of 1500 with 40 header bytes gives a payloadLen of 1460, and ReadTcp then clamps the
    // span to the bytes actually captured.
    if (total < ipLen + tcpLen) return PktDecodeInv4;
    ReadIPv4(f, ip, ipLen, tcpLen, dst);
    // ReadIPv4 has just set HeaderLen to ipLen + tcpLen, and the check above keeps this
    // subtraction from going below zero.
    payloadLen = total - dst.HeaderLen;
  } else {
    if (!f.Has(ip, 40)) return PktDecodeInvIP6;
    // The next-header byte must name TCP directly, so a packet with an extension header, such as
    // hop-by-hop (0), is rejected.
    if ((f.p[ip] >> 4) != 6 || f.p[ip + 6] != 6) return PktDecodeInvIP6;
    tcp = ip + 40;
    if (!f.Has(tcp, 20)) return PktDecodeInvTCP6;
    tcpLen = static_cast<size_t>(f.p[tcp + 12] >> 4) * 4;
    if (tcpLen < 20 || !f.Has(tcp, tcpLen)) return PktDecodeInvTCP6;
    const uint16_t plen = f.Be16(ip + 4);
    // The payload length counts everything after the 40-byte fixed header, so it must at least
    // cover the TCP header.
    if (plen < tcpLen) return PktDecodeInv6;
    // The words are copied in memory order, like the IPv4 words, so EndpointText can rebuild the
    // address bytes unchanged.
    dst.SrcAddr0 = f.RawWord(ip + 8);
    dst.SrcAddr1 = f.RawWord(ip + 12);
    dst.SrcAddr2 = f.RawWord(ip + 16);
    dst.SrcAddr3 = f.RawWord(ip + 20);
    dst.DstAddr0 = f.RawWord(ip + 24);
    dst.DstAddr1 = f.RawWord(ip + 28);
    dst.DstAddr2 = f.RawWord(ip + 32);
    dst.DstAddr3 = f.RawWord(ip + 36);
    dst.HeaderLen = static_cast<uint16_t>(40 + tcpLen);
    payloadLen = plen - tcpLen;
  }
  ReadTcp(f, tcp, tcpLen, payloadLen, dst);  // the whole TCP header is captured: checked above
  return PktDecodeOk;
}

}  // namespace detail

std::optional<TcpPacket> NewPacket2(const pcap_pkthdr& hdr, std::span<const uint8_t> frame, int32_t linkType) {
  TcpPacket p;
  // The record is discarded on any status other than Ok, so a partly written packet is never
  // returned.
  if (NewPacketAllocless(hdr, frame, linkType, p) != PktDecodeOk) return std::nullopt;
  return p;
}

TcpPacket TcpPacket::Clone() const {
  TcpPacket c = *this;
  // A saved packet already owns its bytes; the copy shares both Storage and Payload, so cloning it
  // again allocates nothing.
  if (!Saved) {
    if (Payload.empty()) {
      // An empty payload needs no buffer, but the copy is still marked as saved.
      c.Payload = {};
      c.Storage.reset();
    } else {
      // This allocates one buffer of exactly the payload size; Payload is repointed into it, and
      // Storage keeps it alive for every later copy.
      auto buf = std::make_shared_for_overwrite<uint8_t[]>(Payload.size());
      std::memcpy(buf.get(), Payload.data(), Payload.size());
      c.Payload = std::span<const uint8_t>(buf.get(), Payload.size());
      c.Storage = std::move(buf);
    }
    c.Saved = true;
  }
  return c;
}

std::string IPv6Text(const uint8_t b[16]) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char out[64];
  // An address whose first 12 bytes match the IPv4-mapped prefix prints only its last 4 bytes, as
  // dotted IPv4.
  if (std::memcmp(b, kMapped, 12) == 0) {
    int n = std::snprintf(out, sizeof out, "%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
    return std::string(out, static_cast<size_t>(n));
  }
  uint16_t w[8];
  for (int i = 0; i < 8; i++) w[i] = platform::wire::Be16At(b + 2 * i);
  // The first longest run of at least two zero groups becomes "::".
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) j++;
    // The strict comparison keeps the first of two equal runs. In 2001:db8:0:0:1:0:0:1 both zero
    // runs have length 2, so the run at group 2 is compressed.
    if (j - i > bestLen && j - i >= 2) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string s;
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      s += "::";
      // This skips the rest of the run. The separator check below adds no colon right after "::",
      // which yields "::1" and "fe80::".
      i += bestLen - 1;
      continue;
    }
    if (!s.empty() && s.back() != ':') s += ':';
    // Groups print in lowercase hex without leading zeros.
    int n = std::snprintf(out, sizeof out, "%x", w[i]);
    s.append(out, static_cast<size_t>(n));
  }
  return s;
}

std::string EndpointText(bool ipv4, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint16_t port) {
  uint8_t b[16];
  // The words hold address bytes in memory order, so copying them back restores the bytes as they
  // lay in the packet; IPv4 uses only the first word.
  std::memcpy(b, &a0, 4);
  char out[80];
  if (ipv4) {
    int n = std::snprintf(out, sizeof out, "%u.%u.%u.%u:%u", b[0], b[1], b[2], b[3], port);
    return std::string(out, static_cast<size_t>(n));
  }
  std::memcpy(b + 4, &a1, 4);
  std::memcpy(b + 8, &a2, 4);
  std::memcpy(b + 12, &a3, 4);
  std::string s = "[";
  s += IPv6Text(b);
  s += "]:";
  s += std::to_string(port);
  return s;
}

std::string TcpPacket::GetSrc() const { return EndpointText(IsIPv4, SrcAddr0, SrcAddr1, SrcAddr2, SrcAddr3, Source); }

std::string TcpPacket::GetDst() const { return EndpointText(IsIPv4, DstAddr0, DstAddr1, DstAddr2, DstAddr3, Dest); }

}  // namespace zr::agents::proto::pcap::pkt
