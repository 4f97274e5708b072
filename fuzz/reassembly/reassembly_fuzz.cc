// TCP reassembly over shuffled segments. The input describes conversations of length-framed
// messages between two clients and a server (sizes, segment cuts, initial sequence numbers, near
// the wrap included), then reorders, repeats and drops segments. The segments pass through the
// sniffer's per-packet step into a handler that frames messages the way a protocol decoder does:
// it resumes from a saved position, trims what it consumed and validates the position it loads.
// In-order input must give back every message whole. In the stream-checking mode a handler keeps the
// bytes it is handed: none may be handed twice, and an unbroken stream comes back whole.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "agents/proto/pcap/pkt/pkt.h"
#include "agents/proto/pcap/testing_pcap.h"
#include "agents/proto/tcp/sniffer/sniffer.h"
#include "agents/proto/tcp/sniffer/testing_frames.h"

namespace {

namespace zpcap = zr::agents::proto::pcap;
namespace tcp = zr::agents::proto::tcp;
using tcp::sniffer::DecoderResponse;
using tcp::sniffer::TcpReader;
using zpcap::fixtures::Ep;
using zpcap::fixtures::Segment;

struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t Byte() {
    if (n == 0) return 0;
    n--;
    return *p++;
  }
  uint32_t U32() { return uint32_t{Byte()} << 24 | uint32_t{Byte()} << 16 | uint32_t{Byte()} << 8 | Byte(); }
};

// Messages are a 4-byte big-endian length (itself included) and a body; a body starting with
// 0xEE asks the handler to stop decoding the connection.
class Framer : public tcp::sniffer::TcpConnectionHandler {
 public:
  explicit Framer(int* messages) : messages_(messages) {}
  void OnClear() override { saved_.Reset(); }
  void OnConninfo(const zr::agents::common::MetricAgentData&) override {}
  void OnReset() override { saved_.Reset(); }
  DecoderResponse OnRequest(zr::platform::clock::Time, TcpReader* r) override { return frame(r); }
  DecoderResponse OnResponse(zr::platform::clock::Time, TcpReader* r) override { return frame(r); }

 private:
  DecoderResponse frame(TcpReader* r) {
    if (r == nullptr) {
      saved_.Reset();
      return tcp::sniffer::DecoderConsumed;
    }
    r->Load(saved_);
    r->validate();
    for (;;) {
      const auto start = r->Save();
      uint8_t hdr[4];
      if (r->RemainingBytes() == 0) {
        r->Clear();
        saved_.Reset();
        return tcp::sniffer::DecoderConsumed;
      }
      if (r->Read(hdr).eof) return needMore(r, start);
      const uint32_t len = uint32_t{hdr[0]} << 24 | uint32_t{hdr[1]} << 16 | uint32_t{hdr[2]} << 8 | hdr[3];
      if (len < 4 || len > (1u << 20)) {  // corrupted: drop the rest
        r->Clear();
        saved_.Reset();
        return tcp::sniffer::DecoderConsumed;
      }
      if (r->RemainingBytes() < len - 4) return needMore(r, start);
      if (len > 4) {
        const auto first = r->ReadByte();
        if (!first) __builtin_trap();  // RemainingBytes said it was there
        if (*first == 0xEE) {
          r->Clear();
          saved_.Reset();
          return tcp::sniffer::DecoderStop;
        }
        if (r->Seek(len - 5, 1).eof) __builtin_trap();
      }
      (*messages_)++;
    }
  }
  DecoderResponse needMore(TcpReader* r, tcp::sniffer::Offset start) {
    r->Load(start);
    saved_ = r->TrimAndSave();
    return tcp::sniffer::DecoderNeedMore;
  }

  tcp::sniffer::Offset saved_;
  int* messages_;
};

// Consumes whatever it is offered and keeps the runs of bytes handed, per direction, in order.
class Collector : public tcp::sniffer::TcpConnectionHandler {
 public:
  void OnClear() override {}
  void OnConninfo(const zr::agents::common::MetricAgentData&) override {}
  void OnReset() override {}
  DecoderResponse OnRequest(zr::platform::clock::Time, TcpReader* r) override {
    if (r != nullptr && origin.empty()) origin = r->GetOrigin();
    return take(r, req);
  }
  DecoderResponse OnResponse(zr::platform::clock::Time, TcpReader* r) override { return take(r, resp); }

  std::string origin;
  std::vector<std::string> req, resp;

 private:
  static DecoderResponse take(TcpReader* r, std::vector<std::string>& runs) {
    if (r == nullptr) return tcp::sniffer::DecoderConsumed;
    std::string b(r->RemainingBytes(), '\0');
    if (r->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(b.data()), b.size())).eof) __builtin_trap();
    if (!b.empty()) runs.push_back(std::move(b));
    r->Clear();
    return tcp::sniffer::DecoderConsumed;
  }
};

// Stream bytes that tell their place: a hash of the connection, the direction and the offset.
char StreamByte(int conn, int dir, size_t offset) {
  const uint64_t x = (offset + 1) * 0x9E3779B97F4A7C15ull ^ (uint64_t(conn * 2 + dir + 1) << 56);
  return static_cast<char>((x ^ (x >> 29)) >> 21);
}

// Whether the runs can lie in the stream in order without sharing a byte (a byte handed twice
// cannot, but for a chance repeat of the hash).
bool RunsInOrder(const std::vector<std::string>& runs, const std::string& stream) {
  size_t from = 0;
  for (const auto& r : runs) {
    const size_t at = stream.find(r, from);
    if (at == std::string::npos) return false;
    from = at + r.size();
  }
  return true;
}

std::string Joined(const std::vector<std::string>& runs) {
  std::string out;
  for (const auto& r : runs) out += r;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  const zpcap::fixtures::Endpoint server = Ep("10.0.0.1:5432");
  const char* const clientText[2] = {"10.0.0.5:40000", "10.0.0.6:40001"};
  const zpcap::fixtures::Endpoint clients[2] = {Ep(clientText[0]), Ep(clientText[1])};
  const uint8_t options = in.Byte();
  // Option bits: 1 handshakes, 2 FINs at the end, 4 adjacent swaps of any two segments, 8 a stream
  // limit of 3 packets, 16 a connection limit of 1, 32 stream bytes checked (no message framing),
  // 64 the client shuts its side before the last answers.
  const bool collect = options & 32;
  const bool halfClose = (options & 2) && (options & 64);
  // Bounded so that one input runs in milliseconds.
  constexpr size_t kMaxSegments = 600;
  constexpr int kMaxEdits = 64;
  std::vector<Segment> segs;
  std::string streams[2][2];  // [connection][direction]: every byte sent
  int sent = 0;
  size_t longestTrain = 0;  // segments of one direction's message train
  for (int c = 0; c < 2; c++) {
    uint32_t cseq = in.U32(), sseq = in.U32();
    if (options & 1) {
      segs.push_back(Segment{clients[c], server, cseq - 1, 0, zpcap::pkt::kFlagSYN, ""});
      segs.push_back(Segment{server, clients[c], sseq - 1, cseq, zpcap::pkt::kFlagSYN | zpcap::pkt::kFlagACK, ""});
    }
    const int exchanges = 1 + in.Byte() % 6;
    bool finSent = false;
    for (int e = 0; e < exchanges && segs.size() < kMaxSegments; e++) {
      for (int dir = 0; dir < 2; dir++) {
        const bool fromClient = dir == 0;
        if (!fromClient && halfClose && e == exchanges - 1) {
          segs.push_back(Segment{clients[c], server, cseq, sseq, zpcap::pkt::kFlagFIN | zpcap::pkt::kFlagACK, ""});
          finSent = true;
        }
        const int msgs = 1 + in.Byte() % 3;
        std::string bytes;
        for (int m = 0; m < msgs; m++) {
          const uint32_t body = in.Byte() % 2 == 0 ? in.Byte() : uint32_t{in.Byte()} * 8;
          const uint32_t len = body + 4;
          if (collect) {
            std::string& st = streams[c][dir];
            for (uint32_t i = 0; i < len; i++) bytes += StreamByte(c, dir, st.size() + bytes.size());
            sent++;
            continue;
          }
          bytes += static_cast<char>(len >> 24);
          bytes += static_cast<char>(len >> 16);
          bytes += static_cast<char>(len >> 8);
          bytes += static_cast<char>(len);
          for (uint32_t i = 0; i < body; i++) bytes += static_cast<char>(i % 0xE0);  // never 0xEE
          if (in.Byte() == 0xEE && body > 0) bytes[bytes.size() - body] = static_cast<char>(0xEE);
          sent++;
        }
        streams[c][dir] += bytes;
        size_t train = 0;
        for (size_t off = 0; off < bytes.size(); train++) {
          const size_t cut = std::min<size_t>(bytes.size() - off, 1 + in.Byte() % 200);
          Segment s;
          s.src = fromClient ? clients[c] : server;
          s.dst = fromClient ? server : clients[c];
          s.seq = fromClient ? cseq : sseq;
          // An answer after the client's FIN acknowledges it as well.
          s.ack = fromClient ? sseq : cseq + (finSent ? 1 : 0);
          s.payload = bytes.substr(off, cut);
          (fromClient ? cseq : sseq) += static_cast<uint32_t>(cut);
          off += cut;
          segs.push_back(std::move(s));
        }
        longestTrain = std::max(longestTrain, train);
      }
    }
    if (options & 2) {
      if (!finSent) {
        segs.push_back(Segment{clients[c], server, cseq, sseq, zpcap::pkt::kFlagFIN | zpcap::pkt::kFlagACK, ""});
      }
      segs.push_back(Segment{server, clients[c], sseq, cseq + 1, zpcap::pkt::kFlagFIN | zpcap::pkt::kFlagACK, ""});
    }
  }
  // Interleave the two conversations, then reorder, repeat and drop. Perturbations that keep every
  // byte stream whole (repeats, a stale resend, a swap inside one direction's train, a resent SYN or
  // FIN) keep the run unbroken; swaps of any two segments and drops break it.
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
    return !a.payload.empty() && !b.payload.empty() && a.src.port == b.src.port && a.dst.port == b.dst.port &&
           a.src.ip == b.src.ip && a.ack == b.ack && !(a.flags & zpcap::pkt::kFlagFIN) &&
           !(b.flags & zpcap::pkt::kFlagFIN);
  };
  auto fromClient = [&](const Segment& s) { return s.dst.port == server.port && s.dst.ip == server.ip; };
  auto firstOfDirection = [&](size_t i) {
    for (size_t j = 0; j < i; j++) {
      if (!segs[j].payload.empty() && segs[j].src.port == segs[i].src.port && segs[j].src.ip == segs[i].src.ip &&
          segs[j].dst.port == segs[i].dst.port && segs[j].dst.ip == segs[i].dst.ip) {
        return false;
      }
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
        if (!fromClient(segs[i]) || segs[i].payload.empty()) break;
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
        if (!(segs[i].flags & zpcap::pkt::kFlagSYN) || !fromClient(segs[i])) break;
        Segment syn = segs[i];
        for (size_t j = i + 1; j < segs.size(); j++) {
          if (fromClient(segs[j]) && segs[j].src.port == syn.src.port && !segs[j].payload.empty()) {
            segs.insert(segs.begin() + static_cast<long>(j + 1), syn);
            break;
          }
        }
        break;
      }
      default:  // a repeated FIN
        if (segs[i].flags & zpcap::pkt::kFlagFIN) segs.insert(segs.begin() + static_cast<long>(i + 1), segs[i]);
        break;
    }
  }
  auto source = std::make_shared<tcp::sniffer::fixtures::FrameSource>();
  for (const auto& s : segs) source->frames.push_back(zpcap::fixtures::Frame(1, s));

  int decoded = 0;
  std::vector<std::shared_ptr<Collector>> collectors;
  tcp::sniffer::SetStreamLengthLimit((options & 8) ? 3 : 400);
  tcp::sniffer::TcpConnectionHandlerFactory factory;
  if (collect) {
    factory = [&] {
      collectors.push_back(std::make_shared<Collector>());
      return collectors.back();
    };
  } else {
    factory = [&] { return std::make_shared<Framer>(&decoded); };
  }
  auto sniffer = tcp::sniffer::fixtures::NewSniffer("fuzz", source, {{10, 0, 0, 1}, 5432}, factory);
  auto st = sniffer->Run((options & 16) ? 1 : 16);
  if (!st) __builtin_trap();  // a panic inside the tracker or the reader
  const bool fullRun = !broken && !(options & 8) && !(options & 16) && longestTrain < 400;
  if (collect) {
    // No byte is handed twice, whatever happened to the segments; with every stream unbroken each
    // byte is handed exactly once.
    for (int c = 0; c < 2; c++) {
      std::vector<std::string> req, resp;
      const std::string origin = clientText[c];
      for (const auto& h : collectors) {
        if (h->origin != origin) continue;
        req.insert(req.end(), h->req.begin(), h->req.end());
        resp.insert(resp.end(), h->resp.begin(), h->resp.end());
      }
      if (!RunsInOrder(req, streams[c][0]) || !RunsInOrder(resp, streams[c][1])) __builtin_trap();
      if (fullRun && (Joined(req) != streams[c][0] || Joined(resp) != streams[c][1])) __builtin_trap();
    }
    return 0;
  }
  // Whole messages in order, each direction's bytes one message train: everything comes back,
  // unless a stop ended decoding early or a train outgrew the stream limit (forced offers drop).
  bool stopped = false;
  for (const auto& s : segs) {
    if (s.payload.find(static_cast<char>(0xEE)) != std::string::npos) stopped = true;
  }
  if (fullRun && !stopped && decoded != sent) __builtin_trap();
  return 0;
}
