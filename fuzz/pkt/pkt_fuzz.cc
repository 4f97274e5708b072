// The packet decoder over arbitrary frames: every link type it knows, any header lengths. The
// frame is copied to a buffer of its exact size so that a read past it is caught.
#include <cstdint>
#include <cstring>
#include <vector>

#include "agents/proto/pcap/pkt/pkt.h"

using namespace zr::agents::proto::pcap::pkt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static constexpr int32_t kLinkTypes[] = {kDltNull, kDltEthernet, kDltLinuxSll, 105};
  const int32_t dlt = kLinkTypes[data[0] & 3];
  const uint8_t lenMode = data[1];
  std::vector<uint8_t> frame(data + 2, data + size);
  pcap_pkthdr h{};
  h.ts.tv_sec = static_cast<time_t>(lenMode) * 1000003;
  h.ts.tv_usec = static_cast<suseconds_t>(size) * 7919;
  h.caplen = static_cast<uint32_t>(frame.size());
  switch (lenMode & 3) {
    case 0:
    case 1: h.len = h.caplen; break;
    case 2:
      h.len = h.caplen >= 16 ? h.caplen - 16 : h.caplen;  // the Linux cooked allowance
      break;
    default: h.len = h.caplen + (lenMode >> 2); break;
  }
  TcpPacket p;
  if (NewPacketAllocless(h, frame, dlt, p) != PktDecodeOk) return 0;
  // Every byte of the payload must lie inside the frame.
  uint32_t sum = 0;
  for (uint8_t b : p.Payload) sum += b;
  if (!p.Payload.empty() &&
      (p.Payload.data() < frame.data() || p.Payload.data() + p.Payload.size() > frame.data() + frame.size())) {
    __builtin_trap();
  }
  TcpPacket c = p.Clone();
  if (c.Payload.size() != p.Payload.size() ||
      (!c.Payload.empty() && std::memcmp(c.Payload.data(), p.Payload.data(), c.Payload.size()) != 0)) {
    __builtin_trap();
  }
  volatile size_t n = p.GetSrc().size() + p.GetDst().size() + sum;
  (void)n;
  return 0;
}
