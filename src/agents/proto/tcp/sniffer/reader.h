#pragma once
// One direction's buffered packets (tcpStream) and the byte reader over them (TcpReader). The
// reader reads across packets while they keep the acknowledgement number of its current packet and
// continue its sequence numbers; it stops at the first gap or change.
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agents/proto/pcap/pkt/pkt.h"

namespace zr::agents::proto::tcp::sniffer {

// One direction of one connection.
struct tcpStream {
  // Ordered by Seq, no two overlapping. Every packet kept beyond the handler call made on its
  // arrival is a saved copy owning its payload.
  std::vector<pcap::pkt::TcpPacket> packets;
  // An in-order segment that arrived with nothing buffered is offered where it lies, not copied
  // into `packets`: during that one handler call it is the stream's only packet. Set only for the
  // call; the tracker keeps a saved copy of it when the handler leaves it in the stream.
  const pcap::pkt::TcpPacket* direct = nullptr;
  uint32_t lastAck = 0;  // acknowledgement number carried by the last packet filed in this direction

  // Admission marks (sequence numbers modulo 2^32, valid once `marked`): every byte before `taken`
  // was handed to the handler or dropped on purpose; `seen` is the end of the highest byte placed.
  uint32_t taken = 0;
  uint32_t seen = 0;
  uint32_t isn = 0;  // the initial sequence number, valid with synSeen
  bool marked = false;
  bool synSeen = false;
  bool finSeen = false;  // this direction's FIN lies at `fin`
  uint32_t fin = 0;
  // The peer's acknowledgement of this direction's bytes (valid with ackKnown): every byte before
  // `acked` reached the peer, so a byte before it that the capture never gave us will not come.
  uint32_t acked = 0;
  bool ackKnown = false;
  // Every buffered packet is reachable from the front, which lies at the taken mark (kept by the
  // tracker; a handler that drops packets from the front keeps it true).
  bool readableToEnd = true;
  // Packets of the connection seen since the peer acknowledged bytes this stream lacks.
  uint32_t lossAge = 0;

  // Panics with a fixed text when (ix, offset) is not a position in the stream.
  void validateStream(uint32_t ix, uint32_t offset) const;
  // Drops every packet, keeping a small buffer for the next message; their bytes count as taken.
  // Inline for the common calls on a stream of a few packets (every packet filed clears the other
  // direction, and a handler clears the message it took).
  [[gnu::always_inline]] void clear() {
    readableToEnd = true;
    direct = nullptr;
    if (packets.capacity() > kKeptCapacity) {
      clearPackets();
      return;
    }
    // Mostly the stream held only a segment offered where it lies: no packet to destroy.
    if (!packets.empty()) packets.clear();
    if (marked) taken = seen;
  }
  // clear() after a handler call, which the handler may have made already (TcpReader::Clear): a
  // stream it left holding neither the segment offered where it lies nor any packet was cleared,
  // and the reader changes nothing else.
  [[gnu::always_inline]] void clearAfterOffer() {
    if (direct != nullptr || !packets.empty()) clear();
  }
  // Drops the first k packets; the bytes before the new first packet count as taken.
  void dropFront(size_t k);
  // Moves the taken mark (and the seen mark) on to seq when it lies behind it.
  void markTaken(uint32_t seq);
  // Starts the marks afresh at seq (a new connection, or the first byte seen of this direction).
  void startAt(uint32_t seq);
  // The buffered packets; the tracker asks only outside the offer of a segment where it lies.
  size_t size() const { return packets.size(); }
  bool empty() const { return packets.empty(); }
  // The packets a reader reads: the buffered ones, or the segment offered where it lies.
  std::span<const pcap::pkt::TcpPacket> view() const {
    if (direct != nullptr) return {direct, 1};
    return packets;
  }

 private:
  // A stream that held a large message gives its buffer back once it is emptied; a small one
  // keeps it, so the next in-order message costs no allocation.
  static constexpr size_t kKeptCapacity = 4;
  void clearPackets();
};

// Serial comparison of sequence numbers (modulo 2^32): a lies after b.
inline bool SeqAfter(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

// A saved reader position.
struct Offset {
  uint32_t packetIx = 0;
  uint32_t packetOffset = 0;
  void Reset() { packetIx = packetOffset = 0; }
  bool operator==(const Offset&) const = default;
};

// Result of Read and Seek: the byte count, and whether the readable bytes ran out first.
struct ReadResult {
  int64_t n = 0;
  bool eof = false;
  bool operator==(const ReadResult&) const = default;
};

struct PayloadStatsResult {
  uint32_t remainingPackets = 0;
  uint32_t readablePackets = 0;
  uint32_t readableBytes = 0;
  bool operator==(const PayloadStatsResult&) const = default;
};

// A position in one stream. It works on the stream's current packet list, so changes the handler
// or the tracker make to it are seen at once. Made at (0, 0) for every handler call.
class TcpReader {
 public:
  explicit TcpReader(tcpStream* s) : stream_(s) {}

  // Fills all of buf and moves behind the last byte; with fewer readable bytes copies what there
  // is, returns that count with eof and leaves the position unchanged.
  ReadResult Read(std::span<uint8_t> buf) {
    // Most reads lie inside the current packet.
    if (const uint8_t* at = Contiguous(buf.size())) {
      if (!buf.empty()) std::memcpy(buf.data(), at, buf.size());
      offset += static_cast<uint32_t>(buf.size());
      return ReadResult{static_cast<int64_t>(buf.size()), false};
    }
    return readAcross(buf);
  }
  // The next n bytes when the current packet holds them all (the position is not moved);
  // nullptr otherwise.
  const uint8_t* Contiguous(size_t n) const {
    const auto pk = stream_->view();
    if (ix >= pk.size()) return nullptr;
    const auto& payload = pk[ix].Payload;
    if (offset > payload.size() || n > payload.size() - offset) return nullptr;
    return payload.data() + offset;
  }
  // The bytes from the position to the end of the current packet; empty past the last packet.
  std::span<const uint8_t> RestOfPacket() const {
    const pcap::pkt::TcpPacket* q = current();
    if (q == nullptr || offset > q->Payload.size()) return {};
    return q->Payload.subspan(offset);
  }
  // Moves the position n bytes on inside the current packet, after Contiguous(n) gave bytes.
  void SkipContiguous(size_t n) { offset += static_cast<uint32_t>(n); }
  // The byte at the position; nullopt at the end of the readable bytes.
  std::optional<uint8_t> ReadByte();
  PayloadStatsResult PayloadStats() const;
  uint32_t RemainingBytes() const {
    // Mostly the position lies in the last packet (a segment offered where it lies is the only one).
    const tcpStream& s = *stream_;
    const pcap::pkt::TcpPacket* q = nullptr;
    if (s.direct != nullptr) {
      if (ix == 0) q = s.direct;
    } else if (ix + size_t{1} == s.packets.size()) {
      q = &s.packets[ix];
    }
    if (q == nullptr) return PayloadStats().readableBytes;
    const auto len = static_cast<uint32_t>(q->Payload.size());
    return offset < len ? len - offset : 0;
  }
  // whence 0: from (0, 0); 1: from the position; other: (0, eof). Skips offset readable bytes;
  // with fewer, returns how many there were with eof and keeps the position from before the skip.
  ReadResult Seek(int64_t offset, int whence);
  // Removes the packets before the position's packet; returns the new position (0, offset).
  Offset TrimAndSave();
  Offset Save() const { return Offset{ix, offset}; }
  void Load(Offset o) {
    ix = o.packetIx;
    offset = o.packetOffset;
  }
  // Empties the stream and sets the position to (0, 0).
  void Clear() {
    stream_->clear();
    ix = offset = 0;
  }
  // Source endpoint text of the stream's first packet; empty for an empty stream.
  std::string GetOrigin() const;
  void validate() const { stream_->validateStream(ix, offset); }
  // validate() without the panic: whether the stream still holds the position (or it is the end).
  bool PositionValid() const noexcept {
    const auto pk = stream_->view();
    if (ix == pk.size() && offset == 0) return true;
    return ix < pk.size() && offset <= pk[ix].Payload.size();
  }

  uint32_t ix = 0;      // index of the current packet
  uint32_t offset = 0;  // byte offset inside it; may equal its payload length

 private:
  // The current packet; nullptr past the last. Without the stream's view: a segment offered where
  // it lies needs no packet count.
  const pcap::pkt::TcpPacket* current() const {
    const tcpStream& s = *stream_;
    if (s.direct != nullptr) return ix == 0 ? s.direct : nullptr;
    return ix < s.packets.size() ? &s.packets[ix] : nullptr;
  }
  // Walks want readable bytes from the position, copying them to dst when given. Returns the
  // count available (at most want) and the position behind them when all were there.
  uint32_t walk(uint32_t want, uint8_t* dst, uint32_t& newIx, uint32_t& newOffset) const;
  ReadResult readAcross(std::span<uint8_t> buf);

  tcpStream* stream_;
};

}  // namespace zr::agents::proto::tcp::sniffer
