#pragma once
// Test support: a connection handler that records every call with the bytes it was offered, and
// packet builders for the tracker and sniffer tests.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agents/proto/pcap/pkt/pkt.h"
#include "agents/proto/tcp/sniffer/handler.h"
#include "agents/proto/tcp/sniffer/reader.h"
#include "platform/sync/annotations.h"
#include "platform/sync/lock.h"

namespace zr::agents::proto::tcp::sniffer::fixtures {

// Decides a handler's answer from the side and the reader (never null here).
using Policy = std::function<DecoderResponse(bool isRequest, TcpReader& r)>;

inline DecoderResponse Consume(bool, TcpReader&) { return DecoderConsumed; }
inline DecoderResponse NeedMore(bool, TcpReader&) { return DecoderNeedMore; }

// Calls are logged as "clear", "reset", "req 'bytes'", "resp 'bytes'", "req eof", "resp eof"
// (and "resp eof0" for the end-of-exchange call with the zero time).
class Recorder : public TcpConnectionHandler {
 public:
  explicit Recorder(Policy p = Consume) : policy(std::move(p)) {}

  void OnClear() override { add("clear"); }
  void OnConninfo(const common::MetricAgentData&) override { add("conninfo"); }
  DecoderResponse OnRequest(platform::clock::Time ts, TcpReader* r) override { return on(true, ts, r); }
  void OnReset() override { add("reset"); }
  DecoderResponse OnResponse(platform::clock::Time ts, TcpReader* r) override { return on(false, ts, r); }

  std::vector<std::string> Log() {
    platform::sync::MutexLock lk(mu);
    return log;
  }
  void ClearLog() {
    platform::sync::MutexLock lk(mu);
    log.clear();
  }
  // Waits (at most 10 s, a guard against a hung test) until n calls are logged.
  bool WaitFor(size_t n) {
    platform::sync::UniqueLock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return log.size() >= n; });
  }

  Policy policy;
  std::function<void()> onCall;  // runs at the start of every offer with a reader
  std::vector<platform::clock::Time> times GUARDED_BY(mu);

 private:
  void add(std::string s) {
    platform::sync::MutexLock lk(mu);
    log.push_back(std::move(s));
    cv.notify_all();
  }
  DecoderResponse on(bool isRequest, platform::clock::Time ts, TcpReader* r) {
    const char* side = isRequest ? "req" : "resp";
    if (r == nullptr) {
      add(std::string(side) + (ts == platform::clock::Time{} && !isRequest ? " eof0" : " eof"));
      return DecoderConsumed;
    }
    if (onCall) onCall();
    TcpReader copy = *r;
    std::string bytes(copy.RemainingBytes(), '\0');
    copy.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()));
    {
      platform::sync::MutexLock lk(mu);
      times.push_back(ts);
    }
    add(std::string(side) + " '" + bytes + "'");
    return policy(isRequest, *r);
  }

  platform::sync::BlockingMutex mu;
  platform::sync::CondVar cv;
  std::vector<std::string> log GUARDED_BY(mu);
};

// A packet as the decoder leaves it: its payload points into `buf` (a stand-in for the capture
// buffer, which the caller overwrites after each use).
inline pcap::pkt::TcpPacket MakePacket(bool isRequest, uint32_t seq, uint32_t ack, const std::string& payload,
                                       uint16_t flags, std::vector<uint8_t>& buf, int64_t tsNanos = 0) {
  pcap::pkt::TcpPacket p;
  p.IsIPv4 = true;
  p.IsRequest = isRequest;
  p.Seq = seq;
  p.AckSeq = ack;
  p.Flags = flags;
  p.HeaderLen = 40;
  p.SrcAddr0 = isRequest ? 0x0500000a : 0x0100000a;  // 10.0.0.5 client, 10.0.0.1 server
  p.DstAddr0 = isRequest ? 0x0100000a : 0x0500000a;
  p.Source = isRequest ? 40000 : 5432;
  p.Dest = isRequest ? 5432 : 40000;
  p.Timestamp = platform::clock::Time(std::chrono::nanoseconds(tsNanos));
  buf.assign(payload.begin(), payload.end());
  p.Payload = std::span<const uint8_t>(buf.data(), buf.size());
  return p;
}

}  // namespace zr::agents::proto::tcp::sniffer::fixtures
