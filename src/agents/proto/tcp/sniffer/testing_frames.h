#pragma once
// Test support: a packet source that plays prepared Ethernet frames through the allocation-free
// capture loop, and a sniffer with one watched bind over a given source.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agents/proto/tcp/sniffer/generator.h"
#include "agents/proto/tcp/sniffer/handler.h"
#include "agents/proto/tcp/sniffer/sniffer.h"

namespace zr::agents::proto::tcp::sniffer::fixtures {

// Decodes each frame, copied into a buffer of its own size (so that a read past its end is
// caught), into one reused record as the libpcap loop does. The frames must decode.
class FrameSource : public TcpPacketGenerator {
 public:
  std::vector<std::vector<uint8_t>> frames;
  // Run inside the capture loop, before the first frame and after the last.
  std::function<void()> onStart, onEnd;

  void BreakLoop() override {}
  void Close() override {}
  int32_t Datalink() override { return 1; }
  Result<pcap::pkt::TcpPacket> GetPacket() override;
  Result<pcap::stat::Stat> GetStats() override { return pcap::stat::Stat{}; }
  void LoopWithCallback(int, pcap::OwnedPacketFunc) override {}
  void LoopWithCallbackAllocless(int count, pcap::PacketFunc fn) override;
  Result<uint32_t> Setfilter(const std::string&) override { return 0u; }
};

// A sniffer on device watching the one bind, fed by source.
std::shared_ptr<TcpConnectionSniffer> NewSniffer(const std::string& device, std::shared_ptr<TcpPacketGenerator> source,
                                                 TcpAddr bind, TcpConnectionHandlerFactory factory);

}  // namespace zr::agents::proto::tcp::sniffer::fixtures
