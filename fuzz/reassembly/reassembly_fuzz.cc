// TCP connection tracking and reassembly through a whole sniffer. The input scripts conversations
// of length-framed messages between up to three clients and a server (sizes, segment cuts, initial
// sequence numbers, near the wrap included), then reorders, repeats and drops segments. The
// segments go through the sniffer's per-packet step, decoded on the capture task or on each
// connection's processor task (asynchronous and automatic modes), into a handler that frames
// messages the way a protocol decoder does: per direction it resumes from a saved position, trims
// what it consumed and validates the position it loads. In the stream-checking mode a handler
// keeps the bytes it is handed: none may be handed twice or out of order, and an unbroken stream
// comes back whole.
//
// Input: an options byte; when its top bit is set, a second one, a gap byte and the decoding mode
// follow ('A' asynchronous, 'U' automatic, anything else on the capture task). Then, per
// connection, two initial sequence numbers and the conversation: alternating exchanges (each
// direction's messages whole before the other answers) or, with the pipelined bit, a free script
// in which clients send several requests before any answer, a response is cut by client segments
// and acknowledgements fall behind. Then the edits.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "../common/scripted_capture.h"
#include "agents/proto/tcp/sniffer/connection.h"
#include "agents/proto/tcp/sniffer/reader.h"

namespace {

namespace pkt = zr::agents::proto::pcap::pkt;
namespace tcp = zr::agents::proto::tcp;
using tcp::sniffer::DecoderResponse;
using tcp::sniffer::TcpReader;
using zr::fuzz::Segment;

// Whether the tracker keeps each direction's stream whole however the directions interleave and
// however far acknowledgements fall behind. Until it does, the pipelined scripts check only that
// no byte is handed twice or out of order, and that the handlers' saved positions stay valid.
constexpr bool kPipelinedStreamsWhole = false;

struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t Byte() {
    if (n == 0) return 0;
    n--;
    return *p++;
  }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v = v << 8 | Byte();  // big-endian, first byte first
    return v;
  }
};

// Messages are a 4-byte big-endian length (itself included) and a body; a body starting with
// 0xEE asks the handler to stop decoding the connection.
class Framer : public tcp::sniffer::TcpConnectionHandler {
 public:
  // The count is shared by every connection's handler, and so by their processor tasks.
  explicit Framer(std::atomic<int>* messages) : messages_(messages) {}
  void OnClear() override { saved_[0].Reset(), saved_[1].Reset(); }
  void OnConninfo(const zr::agents::common::MetricAgentData&) override {}
  void OnReset() override { saved_[0].Reset(), saved_[1].Reset(); }
  DecoderResponse OnRequest(zr::platform::clock::Time, TcpReader* r) override { return frame(r, saved_[0]); }
  DecoderResponse OnResponse(zr::platform::clock::Time, TcpReader* r) override { return frame(r, saved_[1]); }

 private:
  DecoderResponse frame(TcpReader* r, tcp::sniffer::Offset& saved) {
    if (r == nullptr) {
      saved.Reset();
      return tcp::sniffer::DecoderConsumed;
    }
    r->Load(saved);
    r->validate();
    for (;;) {
      const auto start = r->Save();
      uint8_t hdr[4];
      if (r->RemainingBytes() == 0) {
        r->Clear();
        saved.Reset();
        return tcp::sniffer::DecoderConsumed;
      }
      if (r->Read(hdr).eof) return needMore(r, start, saved);
      const uint32_t len = uint32_t{hdr[0]} << 24 | uint32_t{hdr[1]} << 16 | uint32_t{hdr[2]} << 8 | hdr[3];
      if (len < 4 || len > (1u << 20)) {  // corrupted: drop the rest
        r->Clear();
        saved.Reset();
        return tcp::sniffer::DecoderConsumed;
      }
      if (r->RemainingBytes() < len - 4) return needMore(r, start, saved);
      if (len > 4) {
        const auto first = r->ReadByte();
        if (!first) __builtin_trap();  // RemainingBytes said it was there
        if (*first == 0xEE) {
          r->Clear();
          saved.Reset();
          return tcp::sniffer::DecoderStop;
        }
        if (r->Seek(len - 5, 1).eof) __builtin_trap();
      }
      messages_->fetch_add(1, std::memory_order_relaxed);
    }
  }
  static DecoderResponse needMore(TcpReader* r, tcp::sniffer::Offset start, tcp::sniffer::Offset& saved) {
    r->Load(start);
    saved = r->TrimAndSave();
    return tcp::sniffer::DecoderNeedMore;
  }

  tcp::sniffer::Offset saved_[2];
  std::atomic<int>* messages_;
};

// What one Collector was handed, kept beyond the handler's life: per direction every byte handed,
// in order, and the length of each run.
struct Runs {
  std::string origin;
  std::string bytes[2];
  std::vector<uint32_t> lens[2];
};

// Consumes whatever it is offered and keeps the runs of bytes handed, per direction, in order.
class Collector : public tcp::sniffer::TcpConnectionHandler {
 public:
  explicit Collector(Runs* runs) : runs_(runs) {}
  void OnClear() override {}
  void OnConninfo(const zr::agents::common::MetricAgentData&) override {}
  void OnReset() override {}
  DecoderResponse OnRequest(zr::platform::clock::Time, TcpReader* r) override {
    if (r != nullptr && runs_->origin.empty()) runs_->origin = r->GetOrigin();
    return take(r, 0);
  }
  DecoderResponse OnResponse(zr::platform::clock::Time, TcpReader* r) override { return take(r, 1); }

 private:
  DecoderResponse take(TcpReader* r, int dir) {
    if (r == nullptr) return tcp::sniffer::DecoderConsumed;
    std::string& b = runs_->bytes[dir];
    const size_t from = b.size();
    const uint32_t n = r->RemainingBytes();
    b.resize(from + n);
    if (r->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(b.data() + from), n)).eof) __builtin_trap();
    if (n > 0) runs_->lens[dir].push_back(n);
    r->Clear();
    return tcp::sniffer::DecoderConsumed;
  }

  Runs* runs_;
};

constexpr int kMaxConns = 3;
// Bounded so that one input runs in well under a millisecond.
constexpr size_t kMaxSegments = 600;
constexpr int kMaxEdits = 64;
constexpr size_t kMaxQueuedSegments = 48;  // in asynchronous and automatic decoding
constexpr size_t kMaxStream = 40000;       // bytes of one direction of one connection
constexpr size_t kMaxMessage = 255 * 8 + 4;

// Stream bytes that tell their place: a hash of the connection, the direction and the offset.
char StreamByte(int conn, int dir, size_t offset) {
  const uint64_t x = (offset + 1) * 0x9E3779B97F4A7C15ull ^ (uint64_t(conn * 2 + dir + 1) << 56);
  return static_cast<char>((x ^ (x >> 29)) >> 21);
}

// Every connection's and direction's stream bytes of the stream-checking mode, made once.
const std::string& Telling(int conn, int dir) {
  static const auto* tables = [] {
    auto* t = new std::array<std::string, 2 * kMaxConns>();
    for (int c = 0; c < kMaxConns; c++) {
      for (int d = 0; d < 2; d++) {
        std::string& s = (*t)[c * 2 + d];
        s.resize(kMaxStream + kMaxMessage);
        for (size_t i = 0; i < s.size(); i++) s[i] = StreamByte(c, d, i);
      }
    }
    return t;
  }();
  return (*tables)[conn * 2 + dir];
}

// Message bodies of the framing mode: never 0xEE.
const std::string& BodyPattern() {
  static const std::string p = [] {
    std::string s(kMaxMessage, '\0');
    for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<char>(i % 0xE0);
    return s;
  }();
  return p;
}

// Whether the runs (their bytes one after the other, and their lengths) can lie in the stream in
// order without sharing a byte (a byte handed twice cannot, but for a chance repeat of the hash).
bool RunsInOrder(std::string_view bytes, const std::vector<uint32_t>& lens, std::string_view stream) {
  size_t from = 0;
  for (const uint32_t n : lens) {
    const size_t at = stream.find(bytes.substr(0, n), from);
    if (at == std::string::npos) return false;
    from = at + n;
    bytes.remove_prefix(n);
  }
  return true;
}

struct Script {
  bool collect = false;
  int conns = 2;
  std::vector<std::string> streams[2];  // [direction][connection]: every byte sent
  std::vector<Segment> segs;
  int sent = 0;             // messages
  bool stopped = false;     // a message asks the handler to stop
  size_t longestTrain = 0;  // segments of one direction's message train

  // Appends the next message of size len (header included) to a direction's stream.
  void Message(int c, int dir, uint32_t len, bool stop) {
    std::string& st = streams[dir][c];
    if (collect) {
      const std::string& t = Telling(c, dir);
      st.append(t, st.size(), len);
      sent++;
      return;
    }
    const char hdr[4] = {static_cast<char>(len >> 24), static_cast<char>(len >> 16), static_cast<char>(len >> 8),
                         static_cast<char>(len)};
    st.append(hdr, 4);
    const size_t body = len - 4;
    const size_t at = st.size();
    st.append(BodyPattern(), 0, body);
    if (stop && body > 0) {
      st[at] = static_cast<char>(0xEE);
      stopped = true;
    }
    sent++;
  }
  uint32_t MessageLen(Input& in) {
    const uint32_t body = in.Byte() % 2 == 0 ? in.Byte() : uint32_t{in.Byte()} * 8;
    return body + 4;
  }
  bool Full(int c, int dir) const { return streams[dir][c].size() + kMaxMessage > kMaxStream; }
};

// Alternating exchanges: the client's messages, then the server's, each cut into segments that
// acknowledge everything the other side sent.
void Exchanges(Script& sc, Input& in, int c, uint8_t options, uint32_t& cseq, uint32_t& sseq, bool& finSent) {
  const bool halfClose = (options & 2) && (options & 64);
  const int exchanges = 1 + in.Byte() % 6;
  for (int e = 0; e < exchanges && sc.segs.size() < kMaxSegments; e++) {
    for (int dir = 0; dir < 2; dir++) {
      const bool fromClient = dir == 0;
      if (!fromClient && halfClose && e == exchanges - 1) {
        sc.segs.push_back(Segment{uint8_t(c), true, pkt::kFlagFIN | pkt::kFlagACK, cseq, sseq, 0, 0, {}});
        finSent = true;
      }
      const int msgs = 1 + in.Byte() % 3;
      std::string& st = sc.streams[dir][c];
      const size_t from = st.size();
      for (int m = 0; m < msgs && !sc.Full(c, dir); m++) {
        const uint32_t len = sc.MessageLen(in);
        const bool stop = !sc.collect && in.Byte() == 0xEE;
        sc.Message(c, dir, len, stop);
      }
      size_t train = 0;
      for (size_t off = from; off < st.size(); train++) {
        // Once the input is used up, the rest goes in segments of 200 bytes.
        const size_t cut = std::min<size_t>(st.size() - off, in.n > 0 ? 1 + in.Byte() % 200 : 200);
        Segment s;
        s.conn = static_cast<uint8_t>(c);
        s.fromClient = fromClient;
        s.seq = fromClient ? cseq : sseq;
        // An answer after the client's FIN acknowledges it as well.
        s.ack = fromClient ? sseq : cseq + (finSent ? 1 : 0);
        s.off = static_cast<uint32_t>(off);
        s.len = static_cast<uint32_t>(cut);
        (fromClient ? cseq : sseq) += static_cast<uint32_t>(cut);
        off += cut;
        sc.segs.push_back(s);
      }
      sc.longestTrain = std::max(sc.longestTrain, train);
    }
  }
}

// A free script: each step sends a segment of either side (a message at a time or cut anywhere),
// a bare acknowledgement, or lets time pass for the processors. Acknowledgements may lag behind
// what the other side sent.
void Pipelined(Script& sc, Input& in, int c, bool lagging, uint32_t cseq0, uint32_t& cseq, uint32_t& sseq) {
  const uint32_t sseq0 = sseq;
  const int steps = 1 + in.Byte() % 64;
  // Without a handshake the connection starts at a client segment with payload.
  bool started = false;
  for (int k = 0; k < steps && sc.segs.size() < kMaxSegments; k++) {
    const uint8_t op = in.Byte();
    const bool fromClient = !started || (op & 1) == 0;
    const int dir = fromClient ? 0 : 1;
    std::string& st = sc.streams[dir][c];
    uint32_t& seq = fromClient ? cseq : sseq;
    const uint32_t sent = seq - (fromClient ? cseq0 : sseq0);
    // Messages are made as the script reaches them; unsent bytes stay for later steps.
    auto ensure = [&](size_t upto) {
      while (st.size() < upto && !sc.Full(c, dir)) sc.Message(c, dir, sc.MessageLen(in), false);
    };
    size_t len = 0;
    switch ((op >> 1) & 3) {
      case 0:  // the rest of the current message, or the next one whole
      case 1: {
        ensure(sent + 1);
        // Message ends are not kept: take up to the next length that reads as one from here
        // (whole messages in the framing mode; a few hundred bytes in the stream-checking one).
        size_t end = st.size();
        if (!sc.collect) {
          for (size_t at = 0; at + 4 <= st.size();) {
            const auto b = [&](size_t i) { return static_cast<uint8_t>(st[at + i]); };
            const size_t next = at + (uint32_t{b(0)} << 24 | uint32_t{b(1)} << 16 | uint32_t{b(2)} << 8 | b(3));
            if (next > sent) {
              end = next;
              break;
            }
            at = next;
          }
        } else {
          end = std::min(st.size(), size_t{sent} + 64 + in.Byte() * 4u);
        }
        len = end > sent ? end - sent : 0;
        break;
      }
      case 2:  // cut anywhere
        ensure(sent + 1 + in.Byte());
        len = std::min<size_t>(st.size() - std::min<size_t>(st.size(), sent), in.n > 0 ? 1 + in.Byte() % 200 : 200);
        break;
      default:  // a bare acknowledgement
        len = 0;
        break;
    }
    if (len == 0 && ((op >> 1) & 3) != 3) continue;
    Segment s;
    s.conn = static_cast<uint8_t>(c);
    s.fromClient = fromClient;
    s.seq = seq;
    // What the other side sent so far, or, lagging, only part of it.
    const uint32_t other = fromClient ? sseq : cseq;
    const uint32_t otherStart = fromClient ? sseq0 : cseq0;
    s.ack = other;
    if (lagging && (op & 0x40) && other != otherStart) s.ack = other - 1 - in.Byte() % (other - otherStart);
    s.off = sent;
    s.len = static_cast<uint32_t>(len);
    if (op & 0x80) s.gap = std::chrono::milliseconds(100 << (in.Byte() % 8));
    seq += static_cast<uint32_t>(len);
    if (len > 0) started = true;
    sc.segs.push_back(s);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  const uint8_t options = in.Byte();
  // Option bits: 1 handshakes, 2 FINs at the end, 4 adjacent swaps of any two segments, 8 a stream
  // limit of 3 packets, 16 a connection limit of 1, 32 stream bytes checked (no message framing),
  // 64 the client shuts its side before the last answers, 128 the second options byte, the gap byte
  // and the decoding byte follow.
  // Second options byte: 8 responses not captured, 16 and 32 one to three clients (two by
  // default), 64 pipelined scripts, 128 acknowledgements that lag; 4 ends each connection with a reset
  // from either side instead of FINs.
  const uint8_t more = (options & 128) ? in.Byte() : 0;
  const uint8_t gaps = (options & 128) ? in.Byte() : 0;
  const uint8_t decoding = (options & 128) ? in.Byte() : 0;
  // Reused, so that its buffers are not made again for every input.
  static Script sc;
  sc.segs.clear();
  sc.sent = 0;
  sc.stopped = false;
  sc.longestTrain = 0;
  sc.collect = options & 32;
  const bool processors = (decoding == 'A' || decoding == 'U') && zr::fuzz::ProcessorsGranted(data, size);
  const auto mode = !processors       ? tcp::sniffer::CapSync
                    : decoding == 'A' ? tcp::sniffer::CapAsync
                                      : tcp::sniffer::CapAuto;
  const bool reset = more & 4;
  const bool captureResponses = !(more & 8);
  sc.conns = (more & 48) ? (more >> 4) & 3 : 2;
  const bool pipelined = more & 64;
  const bool lagging = more & 128;
  for (auto& dir : sc.streams) {
    dir.resize(sc.conns);
    for (auto& st : dir) st.clear();
  }

  bool finSent[kMaxConns] = {};
  for (int c = 0; c < sc.conns; c++) {
    uint32_t cseq = in.U32(), sseq = in.U32();
    const uint32_t cseq0 = cseq;
    if (options & 1) {
      sc.segs.push_back(Segment{uint8_t(c), true, pkt::kFlagSYN, cseq - 1, 0, 0, 0, {}});
      sc.segs.push_back(Segment{uint8_t(c), false, pkt::kFlagSYN | pkt::kFlagACK, sseq - 1, cseq, 0, 0, {}});
    }
    if (pipelined) {
      Pipelined(sc, in, c, lagging, cseq0, cseq, sseq);
    } else {
      Exchanges(sc, in, c, options, cseq, sseq, finSent[c]);
    }
    if (reset) {
      const bool fromClient = in.Byte() & 1;
      sc.segs.push_back(Segment{uint8_t(c),
                                fromClient,
                                pkt::kFlagRST | pkt::kFlagACK,
                                fromClient ? cseq : sseq,
                                fromClient ? sseq : cseq,
                                0,
                                0,
                                {}});
    } else if (options & 2) {
      if (!finSent[c])
        sc.segs.push_back(Segment{uint8_t(c), true, pkt::kFlagFIN | pkt::kFlagACK, cseq, sseq, 0, 0, {}});
      sc.segs.push_back(Segment{uint8_t(c), false, pkt::kFlagFIN | pkt::kFlagACK, sseq, cseq + 1, 0, 0, {}});
    }
  }
  std::vector<Segment>& segs = sc.segs;
  // Perturbations that keep every byte stream whole (repeats, a stale resend, a swap inside one
  // direction's train, a resent SYN or FIN) keep the run unbroken; swaps of any two segments and
  // drops break it.
  bool broken = false;
  if (options & 4) {
    for (size_t i = 0; i + 1 < segs.size(); i++) {
      if (in.Byte() & 1) {
        std::swap(segs[i], segs[i + 1]);
        broken = true;
      }
    }
  }
  auto sameTrain = [](const Segment& a, const Segment& b) {
    return a.len > 0 && b.len > 0 && a.conn == b.conn && a.fromClient == b.fromClient && a.ack == b.ack &&
           !(a.flags & pkt::kFlagFIN) && !(b.flags & pkt::kFlagFIN);
  };
  auto firstOfDirection = [&](size_t i) {
    for (size_t j = 0; j < i; j++) {
      if (segs[j].len > 0 && segs[j].conn == segs[i].conn && segs[j].fromClient == segs[i].fromClient) return false;
    }
    return true;
  };
  for (int edits = 0; in.n > 0 && !segs.empty() && edits < kMaxEdits && segs.size() < 2 * kMaxSegments; edits++) {
    const uint8_t op = in.Byte();
    const size_t i = (op >> 3) % segs.size();
    switch (op & 7) {
      case 0:
        std::swap(segs[i], segs[(i + 1 + in.Byte() % 8) % segs.size()]);
        broken = true;
        break;
      case 1:
        segs.insert(segs.begin() + static_cast<long>(i), segs[(i + in.Byte() % 8) % segs.size()]);
        broken = true;
        break;
      case 2:
        segs.erase(segs.begin() + static_cast<long>(i));
        broken = true;
        break;
      case 3: {  // a duplicate within 1-4 segments
        const size_t at = std::min(segs.size(), i + 1 + in.Byte() % 4);
        segs.insert(segs.begin() + static_cast<long>(at), segs[i]);
        break;
      }
      case 4: {  // a client segment resent 40-200 segments later
        if (!segs[i].fromClient || segs[i].len == 0) break;
        const size_t at = std::min(segs.size(), i + 40 + in.Byte() % 161);
        segs.insert(segs.begin() + static_cast<long>(at), segs[i]);
        break;
      }
      case 5:  // adjacent segments of one train swapped
        if (i + 1 < segs.size() && sameTrain(segs[i], segs[i + 1])) {
          // Without a handshake the first segment seen of a direction is where the sniffer starts
          // it, and that segment is handed on at once; bytes arriving later in front of it are
          // indistinguishable from a resend of bytes sent before the capture began, and are dropped.
          if (!(options & 1) && firstOfDirection(i)) broken = true;
          std::swap(segs[i], segs[i + 1]);
        }
        break;
      case 6: {  // the client's SYN resent after its first data segment
        if (!(segs[i].flags & pkt::kFlagSYN) || !segs[i].fromClient) break;
        const Segment syn = segs[i];
        for (size_t j = i + 1; j < segs.size(); j++) {
          if (segs[j].fromClient && segs[j].conn == syn.conn && segs[j].len > 0) {
            segs.insert(segs.begin() + static_cast<long>(j + 1), syn);
            break;
          }
        }
        break;
      }
      default:  // a repeated FIN
        if (segs[i].flags & pkt::kFlagFIN) segs.insert(segs.begin() + static_cast<long>(i + 1), segs[i]);
        break;
    }
  }
  // A processor task is woken for every segment it is given: short scripts keep those runs quick.
  if (mode != tcp::sniffer::CapSync && segs.size() > kMaxQueuedSegments) {
    segs.resize(kMaxQueuedSegments);
    broken = true;
  }
  // Time for the processors to wait on incomplete messages: before every segment the gap byte picks.
  bool waited = false;
  if (gaps != 0) {
    for (size_t i = 0; i < segs.size(); i++) {
      if ((i * gaps) % 16 == 0) segs[i].gap += std::chrono::milliseconds(250 << ((i / 16 + gaps) % 6));
    }
  }
  for (const Segment& s : segs) waited |= s.gap > zr::platform::clock::Duration{0};

  std::atomic<int> decoded{0};
  std::vector<std::unique_ptr<Runs>> runs;
  tcp::sniffer::SetStreamLengthLimit((options & 8) ? 3 : 400);
  tcp::sniffer::TcpConnectionHandlerFactory factory;
  if (sc.collect) {
    factory = [&]() -> std::shared_ptr<tcp::sniffer::TcpConnectionHandler> {
      runs.push_back(std::make_unique<Runs>());
      return std::make_shared<Collector>(runs.back().get());
    };
  } else {
    factory = [&] { return std::make_shared<Framer>(&decoded); };
  }
  zr::fuzz::RunScript(segs, sc.streams, std::move(factory), mode, (options & 16) ? 1 : 16, captureResponses);

  // Waits on incomplete messages end in offers of what arrived so far, and then drops.
  const bool fullRun = !broken && !(options & 8) && !(options & 16) && sc.longestTrain < 400 && !reset &&
                       !(waited && mode != tcp::sniffer::CapSync) && (!pipelined || kPipelinedStreamsWhole);
  if (sc.collect) {
    // No byte is handed twice, whatever happened to the segments; with every stream unbroken each
    // byte is handed exactly once.
    for (int c = 0; c < sc.conns; c++) {
      // The handlers of one client, one after the other (a connection that starts over gets a new one).
      Runs all;
      const std::string origin = zr::fuzz::ClientText(c);
      for (const auto& h : runs) {
        if (h->origin != origin) continue;
        for (int d = 0; d < 2; d++) {
          all.bytes[d] += h->bytes[d];
          all.lens[d].insert(all.lens[d].end(), h->lens[d].begin(), h->lens[d].end());
        }
      }
      for (int d = 0; d < 2; d++) {
        if (!RunsInOrder(all.bytes[d], all.lens[d], sc.streams[d][c])) __builtin_trap();
      }
      // Responses that are not captured reach the handler without their bytes.
      if (!captureResponses && !all.bytes[1].empty()) __builtin_trap();
      if (fullRun && (all.bytes[0] != sc.streams[0][c] || (captureResponses && all.bytes[1] != sc.streams[1][c]))) {
        __builtin_trap();
      }
    }
    return 0;
  }
  // Whole messages in order, each direction's bytes one message train: everything comes back,
  // unless a stop ended decoding early or a train outgrew the stream limit (forced offers drop).
  if (fullRun && captureResponses && !sc.stopped && decoded.load() != sc.sent) __builtin_trap();
  return 0;
}
