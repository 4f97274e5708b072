#pragma once
// Capture statistics of one packet source, cumulative since its handle was opened.
#include <cstdint>
#include <map>
#include <string>

namespace zr::agents::proto::pcap::stat {

struct Stat {
  // Failed decodes by status text; only statuses with a non-zero count.
  std::map<std::string, uint32_t> DecodeErr;
  uint32_t Captured = 0;     // frames handed to the packet handler, decoded or not
  uint32_t Received = 0;     // libpcap ps_recv
  uint32_t Dropped = 0;      // libpcap ps_drop
  uint32_t IfDropped = 0;    // libpcap ps_ifdrop
  uint32_t ConnTracked = 0;  // filled in by the sniffer
  // Segments and bytes the sniffer's reassembly dropped, by reason ("duplicate", ...); only
  // reasons with a non-zero count. Filled in by the sniffer.
  std::map<std::string, uint64_t> TcpDropped;
  std::map<std::string, uint64_t> TcpDroppedBytes;

  // "Captured: %d\nDecodeErr: %v\nReceived: %d\nDropped: %d\nIfDropped: %d", DecodeErr summed.
  std::string String() const;
};

}  // namespace zr::agents::proto::pcap::stat
