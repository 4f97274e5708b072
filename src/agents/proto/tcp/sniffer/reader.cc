/*
 * Implements the stream's bookkeeping and the reader's moves over it. A position is a pair of
 * packet index and byte offset into tcpStream::view(), so the same code serves buffered packets
 * and a segment offered where it lies. walk does the shared work: readAcross copies through it and
 * Seek only counts through it, and both keep walk's end position only when every wanted byte was
 * found. ReadByte and PayloadStats apply the same chaining test to each pair of packets.
 * TrimAndSave passes the packets before the position to dropFront, which also moves the taken
 * mark.
 */
#include "agents/proto/tcp/sniffer/reader.h"

#include <algorithm>
#include <cstring>

#include "platform/panic.h"

namespace zr::agents::proto::tcp::sniffer {

namespace {

uint32_t PayloadLen(const pcap::pkt::TcpPacket& p) { return static_cast<uint32_t>(p.Payload.size()); }

}  // namespace

void tcpStream::validateStream(uint32_t ix, uint32_t offset) const {
  const auto packets = view();
  const auto n = static_cast<uint32_t>(packets.size());
  // (n, 0) is the end-of-stream position and is accepted; any other offset at ix == n falls into
  // the next check and panics.
  if (ix == n && offset == 0) return;
  if (ix >= n) {
    throw Panic("validateStream ix=" + std::to_string(ix) + " > len(packets)=" + std::to_string(n) +
                " ; ofs=" + std::to_string(offset));
  }
  const uint32_t len = PayloadLen(packets[ix]);
  if (offset > len) {
    throw Panic("validateStream ix=" + std::to_string(ix) + " len(packets)=" + std::to_string(n) +
                " ; ofs=" + std::to_string(offset) + " > len(payload)=" + std::to_string(len));
  }
}

void tcpStream::clearPackets() {
  direct = nullptr;
  packets.clear();
  if (packets.capacity() > kKeptCapacity) packets.shrink_to_fit();
  if (marked) taken = seen;
}

void tcpStream::dropFront(size_t k) {
  const size_t n = view().size();
  k = std::min(k, n);
  if (k == n) {
    clear();
    return;
  }
  if (direct != nullptr) return;  // k is 0: nothing to drop
  packets.erase(packets.begin(), packets.begin() + static_cast<long>(k));
  // The new front's Seq becomes the first byte not taken, but only when it lies after taken,
  // compared serially so wrap is handled.
  if (marked && SeqAfter(packets.front().Seq, taken)) taken = packets.front().Seq;
}

void tcpStream::markTaken(uint32_t seq) {
  if (!marked) {
    startAt(seq);
    return;
  }
  // Both marks only move forward, so a seq behind either leaves that mark unchanged.
  if (SeqAfter(seq, taken)) taken = seq;
  if (SeqAfter(seq, seen)) seen = seq;
}

void tcpStream::startAt(uint32_t seq) {
  marked = true;
  taken = seen = seq;
}

uint32_t TcpReader::walk(uint32_t want, uint8_t* dst, uint32_t& newIx, uint32_t& newOffset) const {
  const auto pk = stream_->view();
  newIx = ix;
  newOffset = offset;
  if (ix >= pk.size()) return 0;
  const auto& first = pk[ix];
  const uint32_t len0 = PayloadLen(first);
  // An offset at or past the payload's end gives no bytes here, and the walk goes on into the next
  // chained packet.
  const uint32_t avail0 = offset < len0 ? len0 - offset : 0;
  uint32_t d = std::min(want, avail0);
  if (dst != nullptr && d > 0) std::memcpy(dst, first.Payload.data() + offset, d);
  uint32_t got = d;
  // A read that ends inside the current packet, even exactly at its end, keeps ix: from (0,0),
  // wanting 5 from a 5-byte packet gives (0,5), not (1,0).
  if (got == want) {
    newOffset = offset + d;
    return got;
  }
  const uint32_t ack = first.AckSeq;
  for (size_t k = ix; k + 1 < pk.size(); k++) {
    const auto& cur = pk[k];
    const auto& next = pk[k + 1];
    // The ack is compared with the starting packet's. The continuity sum uses unsigned wrap, so a
    // 2-byte packet at Seq 0xFFFFFFFE chains to one at Seq 0.
    if (next.AckSeq != ack || cur.Seq + PayloadLen(cur) != next.Seq) break;
    const uint32_t take = std::min(PayloadLen(next), want - got);
    if (dst != nullptr && take > 0) std::memcpy(dst + got, next.Payload.data(), take);
    got += take;
    if (got == want) {
      // Example: 5-byte packets at Seq 100 and 105, from (0,0), want 7. The first gives 5 and the
      // second gives 2, so the position becomes (1,2).
      newIx = static_cast<uint32_t>(k + 1);
      newOffset = take;
      return got;
    }
  }
  // When got is short, newIx and newOffset still hold the start, and callers do not keep them.
  return got;
}

ReadResult TcpReader::readAcross(std::span<uint8_t> buf) {
  const auto want = static_cast<uint32_t>(std::min<size_t>(buf.size(), UINT32_MAX));
  uint32_t nix, nofs;
  const uint32_t got = walk(want, buf.data(), nix, nofs);
  // The bytes found are already copied into buf, but the position stays where it was.
  if (got < want) return ReadResult{got, true};
  ix = nix;
  offset = nofs;
  return ReadResult{got, false};
}

std::optional<uint8_t> TcpReader::ReadByte() {
  const auto pk = stream_->view();
  if (ix >= pk.size()) return std::nullopt;
  // Steps past a used-up packet only into the next chained one. At a gap or an ack change it
  // returns nullopt, and the position stays at the end of the current packet.
  while (offset >= PayloadLen(pk[ix])) {
    if (ix + 1 >= pk.size()) return std::nullopt;
    const auto& cur = pk[ix];
    const auto& next = pk[ix + 1];
    if (next.AckSeq != cur.AckSeq || cur.Seq + PayloadLen(cur) != next.Seq) return std::nullopt;
    ix++;
    offset = 0;
  }
  return pk[ix].Payload[offset++];
}

PayloadStatsResult TcpReader::PayloadStats() const {
  const auto pk = stream_->view();
  const auto n = static_cast<uint32_t>(pk.size());
  PayloadStatsResult r;
  if (ix >= n) return r;
  const uint32_t len0 = PayloadLen(pk[ix]);
  // A position exactly at its packet's end does not count that packet: at (1,5) of three packets,
  // 3 - 1 - 1 = 1.
  r.remainingPackets = n - ix - (offset == len0 ? 1 : 0);
  r.readablePackets = offset < len0 ? 1 : 0;
  r.readableBytes = offset < len0 ? len0 - offset : 0;
  const uint32_t ack = pk[ix].AckSeq;
  for (uint32_t k = ix; k + 1 < n; k++) {
    if (pk[k + 1].AckSeq != ack || pk[k].Seq + PayloadLen(pk[k]) != pk[k + 1].Seq) break;
    r.readablePackets++;
    r.readableBytes += PayloadLen(pk[k + 1]);
  }
  return r;
}

ReadResult TcpReader::Seek(int64_t off, int whence) {
  // Any other whence returns n 0 with eof, and the position does not move.
  if (whence != 0 && whence != 1) return ReadResult{0, true};
  // The reset comes before the walk, so a failed absolute seek leaves the position at (0,0), not
  // where it was before.
  if (whence == 0) ix = offset = 0;
  const auto want = static_cast<uint32_t>(off);
  uint32_t nix, nofs;
  const uint32_t got = walk(want, nullptr, nix, nofs);
  if (got < want) return ReadResult{got, true};
  ix = nix;
  offset = nofs;
  // On success n is the requested offset as given.
  return ReadResult{off, false};
}

Offset TcpReader::TrimAndSave() {
  if (ix > 0) {
    // dropFront also moves the stream's taken mark on to the new front packet.
    stream_->dropFront(std::min<size_t>(ix, stream_->view().size()));
    ix = 0;
  }
  return Offset{0, offset};
}

std::string TcpReader::GetOrigin() const {
  const auto pk = stream_->view();
  if (pk.empty()) return "";
  return pk.front().GetSrc();
}

}  // namespace zr::agents::proto::tcp::sniffer
