// Drives one decoder state through the sniffer's calls with arbitrary bytes.
//
// Input: one settings byte, then operations. Each operation is one byte:
//   op % 8 = 0 request run, 1 response run (then a packet count byte, and per packet a 16-bit
//   big-endian length and that many bytes, appended to the direction's buffered packets the way the
//   tracker keeps an incomplete message), 2 reset, 3 clear, 4 request end, 5 response end,
//   6 read every event's text, 7 a position the stream no longer holds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "agents/proto/pgsql/settings.h"
#include "agents/proto/pgsql/state.h"
#include "log/log.h"

namespace pg = zr::agents::proto::pgsql;
namespace sn = zr::agents::proto::tcp::sniffer;

namespace {

struct Input {
  const uint8_t* p;
  size_t n;
  bool take(uint8_t& b) {
    if (n == 0) return false;
    b = *p++;
    --n;
    return true;
  }
};

struct Direction {
  sn::tcpStream stream;
  uint32_t seq = 1;
  void push(const uint8_t* data, size_t len, uint32_t ack) {
    zr::agents::proto::pcap::pkt::TcpPacket pkt;
    pkt.SrcAddr0 = 0x0100000a;
    pkt.Source = 4000;
    pkt.IsIPv4 = true;
    pkt.Seq = seq;
    pkt.AckSeq = ack;
    auto storage = std::shared_ptr<uint8_t[]>(new uint8_t[len + 1]);
    if (len > 0) std::memcpy(storage.get(), data, len);
    pkt.Storage = storage;
    pkt.Payload = std::span<const uint8_t>(storage.get(), len);
    pkt.Saved = true;
    seq += uint32_t(len);
    stream.packets.push_back(std::move(pkt));
  }
};

void readAll(const zr::agents::proto::query::QueryEventPtr& e) {
  volatile size_t sink = e->Text().size() + e->Digest().size() + e->Tags().size() + e->ConnectionId().size() +
                         e->Error().size() + e->Verb().size() + (e->TextIsEmpty() ? 1 : 0) +
                         (e->SlowQueryFlag() ? 1 : 0) + (e->IsCursorOp() ? 1 : 0);
  (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    zr::log::SetLevel(getenv("FUZZ_DEBUG") ? zr::log::DEBUG : zr::log::DISABLED);
    return true;
  }();
  (void)once;
  Input in{data, size};
  uint8_t settings = 0;
  if (!in.take(settings)) return 0;
  pg::CaptureQueryText = (settings & 1) == 0;
  pg::TagWithConnIDLevel = (settings >> 1) & 3;
  pg::SetMaxPreparedStmts((settings >> 3) & 3);

  pg::PostgreSQLConnectionState s;
  auto sink = std::make_shared<pg::VectorSink>();
  s.Events = sink;
  s.OnClear();
  Direction req, resp;
  uint32_t ack = 1;
  zr::platform::clock::Time ts(std::chrono::seconds(1700000000));
  uint8_t op;
  while (in.take(op)) {
    ts += std::chrono::microseconds(op * 37);
    switch (op % 8) {
      case 0:
      case 1: {
        Direction& d = op % 8 == 0 ? req : resp;
        uint8_t count = 0;
        in.take(count);
        for (int i = 0; i < 1 + count % 4; ++i) {
          uint8_t hi = 0, lo = 0;
          in.take(hi);
          in.take(lo);
          size_t len = size_t(hi) << 8 | lo;
          if (len > in.n) len = in.n;
          d.push(in.p, len, ack);
          in.p += len;
          in.n -= len;
        }
        sn::TcpReader r(&d.stream);
        const sn::DecoderResponse res = op % 8 == 0 ? s.OnRequest(ts, &r) : s.OnResponse(ts, &r);
        if (res != sn::DecoderNeedMore || d.stream.packets.size() > 64) d.stream.clear();
        if (op & 0x80) ++ack;
        break;
      }
      case 2: s.OnReset(); break;
      case 3: s.OnClear(); break;
      case 4: s.OnRequest(ts, nullptr); break;
      case 5: s.OnResponse(zr::platform::clock::Time{}, nullptr); break;
      case 6:
        for (const auto& e : sink->Take()) readAll(e);
        break;
      case 7: s.startingOffset = sn::Offset{uint32_t(op) << 4, uint32_t(op) << 8}; break;
    }
  }
  for (const auto& e : sink->Take()) readAll(e);
  return 0;
}
