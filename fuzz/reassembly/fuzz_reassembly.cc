// TCP reassembly over shuffled segments. The input describes conversations of length-framed
// messages between two clients and a server (sizes, segment cuts, initial sequence numbers, near
// the wrap included), then reorders, repeats and drops segments. The segments pass through the
// sniffer's per-packet step into a handler that frames messages the way a protocol decoder does:
// it resumes from a saved position, trims what it consumed and validates the position it loads.
// In-order input must give back every message whole.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "agents/proto/pcap/pcaptest/pcaptest.h"
#include "agents/proto/pcap/pkt/pkt.h"
#include "agents/proto/tcp/sniffer/sniffer.h"
#include "agents/proto/tcp/sniffer/sniffertest/sniffertest.h"

namespace {

namespace zpcap = zr::agents::proto::pcap;
namespace tcp = zr::agents::proto::tcp;
using tcp::sniffer::DecoderResponse;
using tcp::sniffer::TcpReader;
using zpcap::pcaptest::Ep;
using zpcap::pcaptest::Segment;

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  const zpcap::pcaptest::Endpoint server = Ep("10.0.0.1:5432");
  const zpcap::pcaptest::Endpoint clients[2] = {Ep("10.0.0.5:40000"), Ep("10.0.0.6:40001")};
  const uint8_t options = in.Byte();
  // Bounded so that one input runs in milliseconds.
  constexpr size_t kMaxSegments = 600;
  constexpr int kMaxEdits = 64;
  std::vector<Segment> segs;
  int sent = 0;
  size_t longestTrain = 0;  // segments of one direction's message train
  for (int c = 0; c < 2; c++) {
    uint32_t cseq = in.U32(), sseq = in.U32();
    if (options & 1) {
      segs.push_back(Segment{clients[c], server, cseq - 1, 0, zpcap::pkt::kFlagSYN, ""});
      segs.push_back(Segment{server, clients[c], sseq - 1, cseq, zpcap::pkt::kFlagSYN | zpcap::pkt::kFlagACK, ""});
    }
    const int exchanges = 1 + in.Byte() % 6;
    for (int e = 0; e < exchanges && segs.size() < kMaxSegments; e++) {
      for (int dir = 0; dir < 2; dir++) {
        const int msgs = 1 + in.Byte() % 3;
        std::string bytes;
        for (int m = 0; m < msgs; m++) {
          const uint32_t body = in.Byte() % 2 == 0 ? in.Byte() : uint32_t{in.Byte()} * 8;
          const uint32_t len = body + 4;
          bytes += static_cast<char>(len >> 24);
          bytes += static_cast<char>(len >> 16);
          bytes += static_cast<char>(len >> 8);
          bytes += static_cast<char>(len);
          for (uint32_t i = 0; i < body; i++) bytes += static_cast<char>(i % 0xE0);  // never 0xEE
          if (in.Byte() == 0xEE && body > 0) bytes[bytes.size() - body] = static_cast<char>(0xEE);
          sent++;
        }
        const bool fromClient = dir == 0;
        size_t train = 0;
        for (size_t off = 0; off < bytes.size(); train++) {
          const size_t cut = std::min<size_t>(bytes.size() - off, 1 + in.Byte() % 200);
          Segment s;
          s.src = fromClient ? clients[c] : server;
          s.dst = fromClient ? server : clients[c];
          s.seq = fromClient ? cseq : sseq;
          s.ack = fromClient ? sseq : cseq;
          s.payload = bytes.substr(off, cut);
          (fromClient ? cseq : sseq) += static_cast<uint32_t>(cut);
          off += cut;
          segs.push_back(std::move(s));
        }
        longestTrain = std::max(longestTrain, train);
      }
    }
    if (options & 2)
      segs.push_back(Segment{clients[c], server, cseq, sseq, zpcap::pkt::kFlagFIN | zpcap::pkt::kFlagACK, ""});
  }
  // Interleave the two conversations, then reorder, repeat and drop.
  bool perturbed = false;
  if (options & 4) {
    for (size_t i = 0; i + 1 < segs.size(); i++) {
      if (in.Byte() & 1) {
        std::swap(segs[i], segs[i + 1]);
        perturbed = true;
      }
    }
  }
  for (int edits = 0; in.n > 0 && !segs.empty() && edits < kMaxEdits; edits++) {
    const uint8_t op = in.Byte();
    const size_t i = (op >> 3) % segs.size();
    switch (op & 7) {
      case 0: std::swap(segs[i], segs[(i + 1 + in.Byte() % 8) % segs.size()]); break;
      case 1: segs.insert(segs.begin() + static_cast<long>(i), segs[(i + in.Byte() % 8) % segs.size()]); break;
      case 2: segs.erase(segs.begin() + static_cast<long>(i)); break;
      default: continue;
    }
    perturbed = true;
  }
  auto source = std::make_shared<tcp::sniffer::sniffertest::FrameSource>();
  for (const auto& s : segs) source->frames.push_back(zpcap::pcaptest::Frame(1, s));

  int decoded = 0;
  tcp::sniffer::SetStreamLengthLimit((options & 8) ? 3 : 400);
  auto sniffer = tcp::sniffer::sniffertest::NewSniffer("fuzz", source, {{10, 0, 0, 1}, 5432},
                                                       [&] { return std::make_shared<Framer>(&decoded); });
  auto st = sniffer->Run((options & 16) ? 1 : 16);
  if (!st) __builtin_trap();  // a panic inside the tracker or the reader
  // Whole messages in order, each direction's bytes one message train: everything comes back,
  // unless a stop ended decoding early or a train outgrew the stream limit (forced offers drop).
  const bool fullRun = !perturbed && !(options & 8) && !(options & 16) && longestTrain < 400;
  bool stopped = false;
  for (const auto& s : segs) {
    if (s.payload.find(static_cast<char>(0xEE)) != std::string::npos) stopped = true;
  }
  if (fullRun && !stopped && decoded != sent) __builtin_trap();
  return 0;
}
