// The PostgreSQL decoder behind a whole sniffer: the input scripts the messages of one client
// connection in both directions and how they go out as TCP segments, so that requests can be
// pipelined before any answer, a response can be cut by client segments, acknowledgements can fall
// behind, and a connection can be reset and start again. After the run every event's fields are
// read, its text included (built late for bound prepared statements).
//
// Input: a settings byte (1 no query texts, 2 and 4 the connection-id tag level, 8 and 16 the
// prepared-statement limit, 32 the digester's flag word of the agent, 64 a handshake first, 128 a
// decoding byte follows: 'A' asynchronous, 'U' automatic, anything else on the capture task). Then
// operations, each one byte and what it takes:
//   op & 7 = 0 a client message: type byte, 16-bit big-endian body length, body; its length field
//              is made from the body (op & 8: taken from the input as 4 bytes instead)
//            1 a server message, the same
//            2 client bytes as they are: 16-bit length, bytes (startup, SSL and cancel requests)
//            3 server bytes as they are
//            4 the client's pending bytes go out in 1 + (op >> 4) % 4 segments, each but the last
//              as long as an input byte (+1) says; op & 8: the acknowledgement lags by an input byte;
//              op & 64: the last segment too, leaving the rest pending
//            5 the server's pending bytes, the same
//            6 a bare acknowledgement (op & 8: from the server; op & 16: a reset instead)
//            7 time passes before the next segment, 100 ms << ((op >> 3) % 8), on the processors'
//              clock
// What is still pending at the end goes out, the client's first, and both sides send a FIN.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../common/scripted_capture.h"
#include "agents/proto/pgsql/settings.h"
#include "agents/proto/pgsql/state.h"
#include "log/log.h"

namespace pg = zr::agents::proto::pgsql;
namespace pkt = zr::agents::proto::pcap::pkt;
namespace sn = zr::agents::proto::tcp::sniffer;
using zr::fuzz::Segment;

namespace {

struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint16_t U16() {
    const uint16_t hi = Byte();
    return static_cast<uint16_t>(hi << 8 | Byte());
  }
  // Up to len bytes, fewer when the input ends.
  std::string_view Bytes(size_t len) {
    len = std::min(len, n);
    std::string_view v(reinterpret_cast<const char*>(p), len);
    p += len;
    n -= len;
    return v;
  }
};

// Events from every connection's decoding task.
class LockedSink final : public pg::EventSink {
 public:
  void Put(zr::agents::proto::query::QueryEventPtr e) override {
    std::lock_guard l(mu_);
    events.push_back(std::move(e));
  }
  std::mutex mu_;
  std::vector<zr::agents::proto::query::QueryEventPtr> events;
};

void ReadAll(const zr::agents::proto::query::QueryEvent& e) {
  volatile size_t sink = e.Text().size() + e.Digest().size() + e.Tags().size() + e.ConnectionId().size() +
                         e.Error().size() + e.Verb().size() + e.Action().size() + e.Database().size() +
                         e.User().size() + e.ApplicationName().size() + e.Origin().size() + e.TextEmptyReason().size() +
                         (e.TextIsEmpty() ? 1 : 0) + (e.SlowQueryFlag() ? 1 : 0) + (e.IsCursorOp() ? 1 : 0) +
                         (e.DigestIsTruncated() ? 1 : 0) + e.Warnings() + e.AffectedRows() + e.QueryID() +
                         static_cast<size_t>(e.Duration().count());
  (void)sink;
}

struct Side {
  std::string stream;  // every byte this side sends
  size_t sent = 0;     // of them, out in segments
  uint32_t isn = 0;
  uint32_t Seq() const { return isn + static_cast<uint32_t>(sent); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    zr::log::SetLevel(getenv("FUZZ_DEBUG") ? zr::log::DEBUG : zr::log::DISABLED);
    return true;
  }();
  (void)once;
  Input in{data, size};
  const uint8_t settings = in.Byte();
  pg::DecoderSettings decoder;
  decoder.captureQueryText = (settings & 1) == 0;
  decoder.tagWithConnIDLevel = (settings >> 1) & 3;
  decoder.maxPrepStmts = (settings >> 3) & 3;
  // As the agent sets it by default: hexadecimal names kept.
  decoder.queryDigestFlags = (settings & 32) ? 0x8000 : 0;
  const uint8_t decoding = (settings & 128) ? in.Byte() : 0;
  const bool processors = (decoding == 'A' || decoding == 'U') && zr::fuzz::ProcessorsGranted(data, size);
  const auto mode = !processors ? sn::CapSync : decoding == 'A' ? sn::CapAsync : sn::CapAuto;

  // Reused, so that their buffers are not made again for every input.
  static std::vector<std::string> streams[2];
  static std::vector<Segment> segs;
  streams[0].assign(1, {});
  streams[1].assign(1, {});
  segs.clear();
  Side sides[2];
  sides[0].isn = 0x10000;
  sides[1].isn = 0xFFFFF000;  // the server's numbers wrap
  zr::platform::clock::Duration gap{0};
  auto segment = [&](bool fromClient, uint16_t flags, size_t len, uint32_t lag) {
    Side& self = sides[fromClient ? 0 : 1];
    const Side& other = sides[fromClient ? 1 : 0];
    Segment s;
    s.fromClient = fromClient;
    s.flags = flags;
    s.seq = self.Seq();
    s.ack = other.Seq() - std::min<uint32_t>(lag, static_cast<uint32_t>(other.sent));
    s.off = static_cast<uint32_t>(self.sent);
    s.len = static_cast<uint32_t>(len);
    s.gap = gap;
    gap = {};
    self.sent += len;
    segs.push_back(s);
  };
  if (settings & 64) {
    segs.push_back(Segment{0, true, pkt::kFlagSYN, sides[0].isn - 1, 0, 0, 0, {}});
    segs.push_back(Segment{0, false, pkt::kFlagSYN | pkt::kFlagACK, sides[1].isn - 1, sides[0].isn, 0, 0, {}});
  }
  // Bounded so that one input runs in well under a millisecond.
  constexpr size_t kMaxSegments = 256;
  constexpr size_t kMaxStream = 1 << 16;
  while (in.n > 0 && segs.size() < kMaxSegments) {
    const uint8_t op = in.Byte();
    const bool client = op % 2 == 0;
    Side& side = sides[client ? 0 : 1];
    switch (op % 8) {
      case 0:
      case 1: {
        const char type = static_cast<char>(in.Byte());
        const uint16_t len = in.U16();
        uint32_t field = 0;
        if (op & 8) {
          field = uint32_t{in.U16()} << 16;
          field |= in.U16();
        }
        const std::string_view body = in.Bytes(len);
        if (!(op & 8)) field = static_cast<uint32_t>(body.size() + 4);
        if (side.stream.size() + body.size() + 5 > kMaxStream) break;
        side.stream += type;
        const char hdr[4] = {static_cast<char>(field >> 24), static_cast<char>(field >> 16),
                             static_cast<char>(field >> 8), static_cast<char>(field)};
        side.stream.append(hdr, 4);
        side.stream += body;
        break;
      }
      case 2:
      case 3: {
        const std::string_view bytes = in.Bytes(in.U16());
        if (side.stream.size() + bytes.size() <= kMaxStream) side.stream += bytes;
        break;
      }
      case 4:
      case 5: {
        const uint32_t lag = (op & 8) ? 1 + in.Byte() : 0;
        const int count = 1 + (op >> 4) % 4;
        for (int i = 0; i < count && side.sent < side.stream.size(); i++) {
          const size_t left = side.stream.size() - side.sent;
          const bool cut = i + 1 < count || (op & 64);
          segment(client, pkt::kFlagACK | pkt::kFlagPSH, cut ? std::min<size_t>(left, 1 + in.Byte()) : left, lag);
        }
        break;
      }
      case 6: {
        const bool fromClient = !(op & 8);
        segment(fromClient, (op & 16) ? pkt::kFlagRST | pkt::kFlagACK : pkt::kFlagACK, 0, 0);
        break;
      }
      default: gap += std::chrono::milliseconds(100 << ((op >> 3) % 8)); break;
    }
  }
  for (int d = 0; d < 2; d++) {
    if (sides[d].sent < sides[d].stream.size()) {
      segment(d == 0, pkt::kFlagACK | pkt::kFlagPSH, sides[d].stream.size() - sides[d].sent, 0);
    }
  }
  segment(true, pkt::kFlagFIN | pkt::kFlagACK, 0, 0);
  segment(false, pkt::kFlagFIN | pkt::kFlagACK, 0, 0);
  // The FIN counts in the sequence space: the server's acknowledges it.
  segs.back().ack++;
  streams[0][0] = std::move(sides[0].stream);
  streams[1][0] = std::move(sides[1].stream);

  auto sink = std::make_shared<LockedSink>();
  zr::fuzz::RunScript(segs, streams, pg::NewConnectionHandlerFactory(sink, pg::NewDecoder(decoder)), mode, 4);
  for (const auto& e : sink->events) ReadAll(*e);
  return 0;
}
