/*
 * Plays prepared frames into the allocation-free capture loop and builds a sniffer that watches
 * one bind over a given source.
 */
#include "agents/proto/tcp/sniffer/testing_frames.h"

#include "agents/proto/pcap/pkt/pkt.h"
#include "platform/io/io.h"

namespace zr::agents::proto::tcp::sniffer::fixtures {

// Frames reach the sniffer only through the allocation-free loop; single reads always report end
// of data.
Result<pcap::pkt::TcpPacket> FrameSource::GetPacket() { return Err(platform::io::EndOfData()); }

void FrameSource::LoopWithCallbackAllocless(int, pcap::PacketFunc fn) {
  if (onStart) onStart();
  {
    // The record lives outside the loop, so a callback that keeps the pointer sees it overwritten
    // by the next frame.
    pcap::pkt::TcpPacket rec;
    for (const auto& f : frames) {
      const std::vector<uint8_t> buf = f;
      pcap_pkthdr h{};
      h.caplen = h.len = static_cast<uint32_t>(buf.size());
      // A frame that fails to decode stops the test at once rather than being skipped.
      if (pcap::pkt::NewPacketAllocless(h, buf, 1, rec) != pcap::pkt::PktDecodeOk) __builtin_trap();
      fn(&rec);
    }
  }
  if (onEnd) onEnd();
}

std::shared_ptr<TcpConnectionSniffer> NewSniffer(const std::string& device, std::shared_ptr<TcpPacketGenerator> source,
                                                 TcpAddr bind, TcpConnectionHandlerFactory factory) {
  auto s = std::make_shared<TcpConnectionSniffer>();
  s->device = device;
  s->handle = std::move(source);
  s->bindings = {std::move(bind)};
  s->handlerFactory = std::move(factory);
  return s;
}

}  // namespace zr::agents::proto::tcp::sniffer::fixtures
