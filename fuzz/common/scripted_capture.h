#pragma once
// Shared by the fuzz targets that drive a whole sniffer: a packet source that plays scripted TCP
// segments of client connections to one server, straight into the capture callback, and a clock
// under which the connections' processor tasks (asynchronous decoding) see time move only when
// the script says so.
//
// Each segment's payload is copied into a ring of capture memory, where only the bytes of the
// packet being handed over are addressable (under AddressSanitizer): a read past the payload, or a
// use of a payload after its callback has returned, is caught as a capture library's reuse of its
// buffer would have it, without an allocation per packet.
#include <sched.h>
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define ZR_FUZZ_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define ZR_FUZZ_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#endif
#endif
#ifndef ZR_FUZZ_POISON
#define ZR_FUZZ_POISON(p, n) ((void)(p), (void)(n))
#define ZR_FUZZ_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "agents/proto/pcap/pkt/pkt.h"
#include "agents/proto/tcp/sniffer/generator.h"
#include "agents/proto/tcp/sniffer/sniffer.h"
#include "platform/clock/clock.h"
#include "platform/io/io.h"

namespace zr::fuzz {

namespace pkt = agents::proto::pcap::pkt;
namespace sniffer = agents::proto::tcp::sniffer;
using platform::clock::Duration;
using platform::clock::Time;

inline constexpr uint16_t kServerPort = 5432;
// 10.0.0.1 as the packet record holds it (address bytes in memory order).
inline constexpr uint32_t kServerAddr = 0x0100000a;

// The watched server bind.
inline sniffer::TcpAddr ServerBind() { return {{10, 0, 0, 1}, kServerPort}; }

// Client c is 10.0.0.(5 + c):(40000 + c).
inline uint32_t ClientAddr(int c) { return 0x0000000a | uint32_t(5 + c) << 24; }
inline uint16_t ClientPort(int c) { return static_cast<uint16_t>(40000 + c); }
inline std::string ClientText(int c) { return "10.0.0." + std::to_string(5 + c) + ":" + std::to_string(40000 + c); }

struct Segment {
  uint8_t conn = 0;
  bool fromClient = true;
  uint16_t flags = pkt::kFlagACK;
  uint32_t seq = 0, ack = 0;
  // The payload: len bytes of the direction's stream from off.
  uint32_t off = 0, len = 0;
  // Time that passes on the processors' clock before the segment is captured.
  Duration gap{0};
};

// Handlers alive; a run is over once it is back at zero.
inline std::atomic<int>& LiveHandlers() {
  static std::atomic<int> n{0};
  return n;
}
struct HandlerCount {
  HandlerCount() { LiveHandlers().fetch_add(1); }
  ~HandlerCount() {
    LiveHandlers().fetch_sub(1, std::memory_order_release);
    LiveHandlers().notify_all();
  }
  HandlerCount(const HandlerCount&) = delete;
  HandlerCount& operator=(const HandlerCount&) = delete;
};

// Forwards every call to the handler it wraps and counts among the live handlers until the
// tracker lets go of it.
class Counted final : public sniffer::TcpConnectionHandler {
 public:
  explicit Counted(std::shared_ptr<sniffer::TcpConnectionHandler> h) : h_(std::move(h)) {}
  void OnClear() override { h_->OnClear(); }
  void OnConninfo(const agents::common::MetricAgentData& info) override { h_->OnConninfo(info); }
  sniffer::DecoderResponse OnRequest(Time ts, sniffer::TcpReader* r) override { return h_->OnRequest(ts, r); }
  void OnReset() override { h_->OnReset(); }
  sniffer::DecoderResponse OnResponse(Time ts, sniffer::TcpReader* r) override { return h_->OnResponse(ts, r); }

 private:
  HandlerCount live_;  // declared first, so the count drops once the wrapped handler is gone
  std::shared_ptr<sniffer::TcpConnectionHandler> h_;
};

// Whether an input that asks for processor tasks (asynchronous or automatic decoding) gets them. A
// processor task costs far more than the rest of a run, so only the inputs whose bytes hash into
// one slot in 32 do: they stay a small share of the runs however many of them the corpus holds.
inline bool ProcessorsGranted(const uint8_t* data, size_t size) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (size_t i = 0; i < size; i++) h = (h ^ data[i]) * 16777619u;
  return h >> 27 == 0;  // the top bits, which every input bit reaches
}

// Blocks until every handler is gone.
inline void AwaitHandlers() {
  for (int n; (n = LiveHandlers().load(std::memory_order_acquire)) > 0;) LiveHandlers().wait(n);
}

// Time for the sniffer under a script. The capture task (the thread that made the clock) only ever
// waits for the processors to end: its waits last until the handlers are gone and idle() holds,
// and then its time is their deadline. Every other task is on a fake clock that moves only by
// Advance.
class ScriptClock final : public platform::clock::Clock {
 public:
  explicit ScriptClock(std::function<bool()> idle) : idle_(std::move(idle)) {}
  Time Now() override { return OnCapture() ? capture_.load() : fake_.Now(); }
  bool ParkUntil(platform::sync::Parker& p, Time deadline) override {
    if (!OnCapture()) return fake_.ParkUntil(p, deadline);
    AwaitHandlers();
    while (!idle_()) sched_yield();  // the processors are past their last handler call
    if (capture_.load() < deadline) capture_.store(deadline);
    return p.Woken();
  }
  void Advance(Duration d) { fake_.Advance(d); }

 private:
  bool OnCapture() const { return std::this_thread::get_id() == capture_thread_; }
  const std::thread::id capture_thread_ = std::this_thread::get_id();
  std::function<bool()> idle_;
  std::atomic<Time> capture_{platform::clock::FakeClock::kDefaultStart};
  platform::clock::FakeClock fake_;
};

// Plays the segments: streams[conn][0] holds the client's bytes, streams[conn][1] the server's.
class ScriptSource final : public sniffer::TcpPacketGenerator {
 public:
  ScriptSource(const std::vector<Segment>& segs, const std::vector<std::string> (&streams)[2], ScriptClock* clock)
      : segs_(segs), streams_(streams), clock_(clock) {}

  void BreakLoop() override {}
  void Close() override {}
  int32_t Datalink() override { return 1; }
  Result<pkt::TcpPacket> GetPacket() override { return Err(platform::io::EndOfData()); }
  Result<agents::proto::pcap::stat::Stat> GetStats() override { return agents::proto::pcap::stat::Stat{}; }
  void LoopWithCallback(int, agents::proto::pcap::OwnedPacketFunc) override {}
  Result<uint32_t> Setfilter(const std::string&) override { return 0u; }

  void LoopWithCallbackAllocless(int, agents::proto::pcap::PacketFunc fn) override {
    static uint8_t* const ring = [] {
      auto* r = new uint8_t[kRing];
      ZR_FUZZ_POISON(r, kRing);
      return r;
    }();
    size_t at = 0;
    pkt::TcpPacket rec;
    Time ts = Time(std::chrono::seconds(1700000000));
    for (const Segment& s : segs_) {
      if (s.gap > Duration{0} && clock_ != nullptr) clock_->Advance(s.gap);
      ts += std::chrono::microseconds(20) + s.gap;
      const std::string& stream = streams_[s.fromClient ? 0 : 1][s.conn];
      // Each payload lies behind the last, from a granule of its own, so that the byte behind it
      // is never addressable.
      if (at + s.len > kRing) at = 0;
      uint8_t* buf = ring + at;
      at += (s.len + 7) & ~size_t{7};
      ZR_FUZZ_UNPOISON(buf, s.len);
      if (s.len > 0) std::memcpy(buf, stream.data() + s.off, s.len);
      rec = pkt::TcpPacket{};
      const uint32_t client = ClientAddr(s.conn);
      const uint16_t port = ClientPort(s.conn);
      rec.SrcAddr0 = s.fromClient ? client : kServerAddr;
      rec.DstAddr0 = s.fromClient ? kServerAddr : client;
      rec.Source = s.fromClient ? port : kServerPort;
      rec.Dest = s.fromClient ? kServerPort : port;
      rec.Seq = s.seq;
      rec.AckSeq = s.ack;
      rec.Flags = s.flags;
      rec.HeaderLen = 40;
      rec.IsIPv4 = true;
      rec.Timestamp = ts;
      rec.Payload = std::span<const uint8_t>(buf, s.len);
      fn(&rec);
      ZR_FUZZ_POISON(buf, s.len);
    }
  }

 private:
  static constexpr size_t kRing = size_t{4} << 20;
  const std::vector<Segment>& segs_;
  const std::vector<std::string> (&streams_)[2];
  ScriptClock* clock_;
};

// Runs the segments through a sniffer in the given decoding mode; returns once every handler the
// factory made is gone and the processors have let go of the sniffer, so nothing of the run is
// still at work. Traps on a panic that ended the run.
inline void RunScript(const std::vector<Segment>& segs, const std::vector<std::string> (&streams)[2],
                      sniffer::TcpConnectionHandlerFactory factory, sniffer::CapSyncMode mode, int64_t connectionLimit,
                      bool captureResponses = true) {
  auto s = std::make_shared<sniffer::TcpConnectionSniffer>();
  ScriptClock clock([&] { return s->activeAsyncConns.load() == 0; });
  s->device = "fuzz";
  s->handle = std::make_shared<ScriptSource>(segs, streams, &clock);
  s->bindings = {ServerBind()};
  s->handlerFactory = [factory = std::move(factory)]() -> std::shared_ptr<sniffer::TcpConnectionHandler> {
    auto h = factory();
    if (!h) return nullptr;
    return std::make_shared<Counted>(std::move(h));
  };
  s->ConnectionEvent = platform::chan::Make<sniffer::ConnectionState>(4096);
  s->SetSyncMode(mode);
  s->SetClock(clock);
  // As the agent runs it.
  s->ReportIncompletePayload(true);
  s->captureResponses = captureResponses;
  if (auto st = s->Run(connectionLimit); !st) {
    // A panic inside the tracker, a reader or a handler.
    std::fprintf(stderr, "sniffer run failed: %s\n", st.error().Text().c_str());
    __builtin_trap();
  }
  AwaitHandlers();
  // The processors' last references go just after their handlers.
  while (s.use_count() > 1) sched_yield();
}

}  // namespace zr::fuzz
