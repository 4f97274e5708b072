/*
 * Feeds a TcpConnectionSniffer scripted TCP segments without a capture device. Tests build Pkt
 * records with C and S. FakeSource turns each one into a frame of link type 1, decodes it into one
 * reused TcpPacket and passes it to the sniffer's allocation-free callback, first running any hook
 * registered for that index. Factory supplies the sniffer's handlers as Recorders and keeps every
 * one for inspection. Rig wires a FakeSource, a Factory and a sniffer bound to kServer and
 * kServer6, and Events drains the connection-state channel.
 */
#pragma once
// Test support: a packet source that plays crafted packets through the allocation-free loop, a
// factory of recording handlers, and a sniffer wired to both.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/proto/pcap/testing_pcap.h"
#include "agents/proto/tcp/sniffer/sniffer.h"
#include "agents/proto/tcp/sniffer/testing_handler.h"
#include "platform/io/io.h"
#include "platform/sync/annotations.h"
#include "platform/sync/lock.h"

namespace zr::agents::proto::tcp::sniffer::fixtures {

using pcap::pkt::kFlagACK;
using pcap::pkt::kFlagPSH;
using pcap::pkt::TcpPacket;

// Every scripted segment runs between its client and one of these two servers, chosen by the
// client's address family.
inline const pcap::fixtures::Endpoint kServer = pcap::fixtures::Ep("10.0.0.1:5432");
inline const pcap::fixtures::Endpoint kServer6 = pcap::fixtures::Ep("[2001:db8::ff]:5432");

struct Pkt {
  std::string client;  // "10.0.0.5:40000"
  bool fromClient;
  uint32_t seq;
  uint32_t ack;
  std::string payload;
  // Plain data carries the ACK and PSH bits unless a test passes other flags.
  uint16_t flags = kFlagACK | kFlagPSH;
};
// C builds a client-to-server segment and S a server-to-client one; seq and ack go into the
// segment unchanged.
inline Pkt C(std::string client, uint32_t seq, uint32_t ack, std::string p, uint16_t flags = kFlagACK | kFlagPSH) {
  return {std::move(client), true, seq, ack, std::move(p), flags};
}
inline Pkt S(std::string client, uint32_t seq, uint32_t ack, std::string p, uint16_t flags = kFlagACK | kFlagPSH) {
  return {std::move(client), false, seq, ack, std::move(p), flags};
}

// A packet source that decodes real frames into one reused record, like the libpcap loop. Between
// packets it runs the test's hook for that position (which may wait for the test to go on).
class FakeSource : public TcpPacketGenerator {
 public:
  explicit FakeSource(std::vector<Pkt> pkts) : pkts_(std::move(pkts)) {}

  // Sets the flag under mu_ and wakes a waitForBreak wait; a loop between packets sees the flag
  // before it delivers the next one.
  void BreakLoop() override {
    platform::sync::MutexLock lk(mu_);
    broken_ = true;
    cv_.notify_all();
  }
  void Close() override { closed = true; }
  int32_t Datalink() override { return 1; }
  // Always end of data: LoopWithCallbackAllocless is the only path that delivers packets.
  Result<TcpPacket> GetPacket() override { return Err(platform::io::EndOfData()); }
  Result<pcap::stat::Stat> GetStats() override {
    pcap::stat::Stat s;
    // Counts packets whose callback has returned, so a test can poll how far playback has gone.
    s.Captured = delivered.load();
    return s;
  }
  void LoopWithCallback(int, pcap::OwnedPacketFunc) override {}
  void LoopWithCallbackAllocless(int, pcap::PacketFunc fn) override {
    for (size_t i = 0; i < pkts_.size(); i++) {
      // The hook runs before the broken_ check, so a hook that calls BreakLoop keeps packet i from
      // being delivered, and a hook that blocks holds the loop at this position.
      if (auto h = hooks.find(i); h != hooks.end()) h->second();
      {
        platform::sync::MutexLock lk(mu_);
        if (broken_) return;
      }
      const Pkt& p = pkts_[i];
      pcap::fixtures::Segment s;
      const auto client = pcap::fixtures::Ep(p.client);
      const auto& server = client.v4 ? kServer : kServer6;
      s.src = p.fromClient ? client : server;
      s.dst = p.fromClient ? server : client;
      s.seq = p.seq;
      s.ack = p.ack;
      s.flags = p.flags;
      s.payload = p.payload;
      frame_ = pcap::fixtures::Frame(1, s);
      pcap_pkthdr h{};
      // Packet i is stamped at second 1000 + i, so timestamps rise by one second in script order.
      h.ts.tv_sec = static_cast<time_t>(1000 + i);
      h.caplen = h.len = static_cast<uint32_t>(frame_.size());
      // On failure ASSERT_EQ returns from this function, which ends playback at the first frame
      // that does not decode.
      ASSERT_EQ(pcap::pkt::NewPacketAllocless(h, frame_, 1, record_), pcap::pkt::PktDecodeOk);
      fn(&record_);
      // A handler that kept pointers into the frame after its callback now reads 0xEE filler
      // instead of the payload.
      std::fill(frame_.begin(), frame_.end(), 0xEE);  // the capture buffer is reused
      delivered++;
    }
    // With waitForBreak the loop keeps running after the last packet until BreakLoop; without it
    // the loop returns as soon as the script ends.
    if (waitForBreak) {
      platform::sync::UniqueLock lk(mu_);
      cv_.wait(lk, [&] { return broken_; });
    }
  }
  Result<uint32_t> Setfilter(const std::string&) override { return 1u; }

  std::map<size_t, std::function<void()>> hooks;  // before the packet at that index
  bool waitForBreak = false;                      // after the last packet, until BreakLoop
  std::atomic<bool> closed{false};
  std::atomic<uint32_t> delivered{0};

 private:
  std::vector<Pkt> pkts_;
  std::vector<uint8_t> frame_;
  TcpPacket record_;
  platform::sync::BlockingMutex mu_;
  platform::sync::CondVar cv_;
  bool broken_ GUARDED_BY(mu_) = false;
};

// Hands out recorders in order and keeps them.
struct Factory {
  std::vector<std::shared_ptr<Recorder>> made;
  Policy policy = Consume;
  std::function<void(Recorder&)> setup;
  TcpConnectionHandlerFactory Make() {
    // The returned factory captures this, so the Factory must outlive every call the sniffer makes
    // through it; in Rig it is a member.
    return [this] {
      auto r = std::make_shared<Recorder>(policy);
      // setup runs before the recorder is stored and handed out, so it can configure each new
      // handler; made keeps the creation order.
      if (setup) setup(*r);
      made.push_back(r);
      return r;
    };
  }
};

struct Rig {
  Rig(std::vector<Pkt> pkts, std::string dev = "test0") {
    source = std::make_shared<FakeSource>(std::move(pkts));
    sniffer = std::make_shared<TcpConnectionSniffer>();
    sniffer->device = dev;
    sniffer->handle = source;
    // These are the addresses of kServer and kServer6, so every scripted segment is to or from a
    // bound server.
    sniffer->bindings = {TcpAddr{{10, 0, 0, 1}, 5432},
                         TcpAddr{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff}, 5432}};
    sniffer->handlerFactory = factory.Make();
    sniffer->ConnectionEvent = platform::chan::Make<ConnectionState>(1024);
  }
  std::vector<int> Events() {
    std::vector<int> out;
    while (auto v = sniffer->ConnectionEvent->TryRecv().value) out.push_back(*v);
    return out;
  }
  Factory factory;
  std::shared_ptr<FakeSource> source;
  std::shared_ptr<TcpConnectionSniffer> sniffer;
};

}  // namespace zr::agents::proto::tcp::sniffer::fixtures
