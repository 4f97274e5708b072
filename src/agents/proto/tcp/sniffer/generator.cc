#include "agents/proto/tcp/sniffer/generator.h"

#include "platform/io/io.h"

namespace zr::agents::proto::tcp::sniffer {

Result<pcap::pkt::TcpPacket> LibpcapTcpPacketGenerator::GetPacket() {
  for (;;) {
    auto [p, rc] = handle_->NextEx2();
    if (rc == 1) return std::move(p);
    // 0: no packet within the read time-out, or a frame that did not decode.
    if (rc != 0) return Err(platform::io::EndOfData());
  }
}

}  // namespace zr::agents::proto::tcp::sniffer
