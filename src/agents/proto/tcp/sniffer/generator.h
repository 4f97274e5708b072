#pragma once
// The packet source of a sniffer, and its implementation over one libpcap handle.
#include <cstdint>
#include <memory>
#include <string>

#include "agents/proto/pcap/pcap.h"
#include "agents/proto/pcap/pkt/pkt.h"
#include "agents/proto/pcap/stat/stat.h"
#include "platform/error.h"

namespace zr::agents::proto::tcp::sniffer {

class TcpPacketGenerator {
 public:
  virtual ~TcpPacketGenerator() = default;
  // Asks a running capture loop to return; callable from any thread.
  virtual void BreakLoop() = 0;
  virtual void Close() = 0;
  // Link-layer type (1 Ethernet, 113 Linux cooked capture).
  virtual int32_t Datalink() = 0;
  // The next decoded packet, or the end-of-data error.
  virtual Result<pcap::pkt::TcpPacket> GetPacket() = 0;
  virtual Result<pcap::stat::Stat> GetStats() = 0;
  // The capture loop with a packet of its own per decoded frame; true from fn breaks the loop.
  virtual void LoopWithCallback(int count, pcap::OwnedPacketFunc fn) = 0;
  // The capture loop with one packet record reused for every frame (valid only during fn).
  virtual void LoopWithCallbackAllocless(int count, pcap::PacketFunc fn) = 0;
  // Compiles and installs a BPF program: its instruction count.
  virtual Result<uint32_t> Setfilter(const std::string& filter) = 0;
};

class LibpcapTcpPacketGenerator : public TcpPacketGenerator {
 public:
  explicit LibpcapTcpPacketGenerator(std::shared_ptr<pcap::Pcap> h) : handle_(std::move(h)) {}
  void BreakLoop() override { handle_->BreakLoop(); }
  void Close() override { handle_->Close(); }
  int32_t Datalink() override { return handle_->Datalink(); }
  Result<pcap::pkt::TcpPacket> GetPacket() override;
  Result<pcap::stat::Stat> GetStats() override { return handle_->Getstats(); }
  void LoopWithCallback(int count, pcap::OwnedPacketFunc fn) override {
    handle_->LoopWithCallback(count, std::move(fn));
  }
  void LoopWithCallbackAllocless(int count, pcap::PacketFunc fn) override {
    handle_->LoopWithCallbackAllocless(count, std::move(fn));
  }
  Result<uint32_t> Setfilter(const std::string& filter) override { return handle_->Setfilter(filter); }
  const std::shared_ptr<pcap::Pcap>& Handle() const { return handle_; }

 private:
  std::shared_ptr<pcap::Pcap> handle_;
};

}  // namespace zr::agents::proto::tcp::sniffer
