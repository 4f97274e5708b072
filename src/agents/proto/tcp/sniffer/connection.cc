#include "agents/proto/tcp/sniffer/connection.h"

#include <algorithm>

#include "agents/proto/tcp/sniffer/filing.h"
#include "log/log.h"

namespace zr::agents::proto::tcp::sniffer {

using pcap::pkt::TcpPacket;
using platform::clock::Time;

namespace {

using filing::endSeq;

// Trims the bytes before the stream's taken mark off a data segment; false when none is left.
bool trimToTaken(TcpPacket& p, const tcpStream& s, uint64_t& trimmed) {
  trimmed = 0;
  if (!s.marked || p.Payload.empty()) return true;
  if (!SeqAfter(endSeq(p), s.taken)) return false;
  if (SeqAfter(s.taken, p.Seq)) {
    trimmed = s.taken - p.Seq;
    p.Payload = p.Payload.subspan(static_cast<size_t>(trimmed));
    p.Seq = s.taken;
  }
  return true;
}

// Whether the buffered packets hold every byte of [from, to).
bool coveredByBuffered(const tcpStream& s, uint32_t from, uint32_t to) {
  if (s.empty() || !SeqAfter(endSeq(s.packets.back()), from)) return false;
  auto it = std::upper_bound(s.packets.begin(), s.packets.end(), from,
                             [](uint32_t v, const TcpPacket& q) { return SeqAfter(q.Seq, v); });
  if (it == s.packets.begin()) return false;
  --it;
  uint32_t cur = from;
  for (; it != s.packets.end(); ++it) {
    if (SeqAfter(it->Seq, cur)) return false;
    if (SeqAfter(endSeq(*it), cur)) cur = endSeq(*it);
    if (!SeqAfter(to, cur)) return true;
  }
  return false;
}

uint64_t bufferedBytes(const tcpStream& s) {
  uint64_t n = 0;
  for (const auto& q : s.packets) n += q.Payload.size();
  return n;
}

// Packets of the connection that may pass between a segment and the acknowledgement of it that the
// capture put in front of it; a missing byte acknowledged for longer than this never comes.
constexpr uint32_t kReorderTolerance = 8;

// Whether every buffered packet is reachable from the front and the front lies at the taken mark.
bool fullyReadable(tcpStream& s) {
  if (s.empty()) return true;
  if (s.marked && s.packets.front().Seq != s.taken) return false;
  const PayloadStatsResult st = TcpReader(&s).PayloadStats();
  return st.remainingPackets == st.readablePackets;
}

// The first byte a handler cannot reach in a non-empty stream: the taken mark when the stream
// starts behind a gap, else the end of the readable run at its front.
uint32_t reachEnd(tcpStream& s) {
  if (s.marked && SeqAfter(s.packets.front().Seq, s.taken)) return s.taken;
  if (s.readableToEnd) return endSeq(s.packets.back());
  const PayloadStatsResult st = TcpReader(&s).PayloadStats();
  return endSeq(s.packets[std::max<uint32_t>(st.readablePackets, 1) - 1]);
}

// Drops the first k packets; unlike dropFront it never moves the taken mark over a gap behind them.
void dropRun(tcpStream& s, size_t k) {
  k = std::min(k, s.size());
  if (k == 0) return;
  const uint32_t end = endSeq(s.packets[k - 1]);
  if (k == s.size()) {
    s.clear();
    return;
  }
  s.packets.erase(s.packets.begin(), s.packets.begin() + static_cast<long>(k));
  if (s.marked && SeqAfter(end, s.taken)) s.taken = end;
}

}  // namespace

void filing::saveUnsaved(tcpStream& s) {
  if (s.direct != nullptr) {
    s.packets.push_back(s.direct->Clone());
    s.direct = nullptr;
    return;
  }
  for (auto& q : s.packets) {
    if (!q.Saved) q = q.Clone();
  }
}

void SetStreamLengthLimit(uint32_t n) { filing::streamLengthLimit = n; }
uint32_t StreamLengthLimit() { return filing::streamLengthLimit; }

PushResult tcpConnection::pushPacket(TcpPacket& p, bool reportIncompletePayload, bool captureResponses) {
  return filePacket(p, reportIncompletePayload, captureResponses);
}

std::string_view String(DropReason r) {
  switch (r) {
    case DropReason::Duplicate: return "duplicate";
    case DropReason::StaleRetransmission: return "stale_retransmission";
    case DropReason::TrimmedOverlap: return "trimmed_overlap";
    case DropReason::SynRetransmission: return "syn_retransmission";
    case DropReason::Overload: return "overload";
    case DropReason::StrayResponse: return "stray_response";
    case DropReason::Restart: return "restart";
    case DropReason::Gap: return "gap";
    case DropReason::Incomplete: return "incomplete";
  }
  return "unknown";
}

tcpConnection::Admission tcpConnection::admitSyn(const TcpPacket& p, tcpStream& self) {
  const uint64_t len = p.Payload.size();
  // The connection's own SYN again, or one before bytes seen already, is a retransmission; any
  // other starts a new connection on the same endpoints.
  if ((self.synSeen && p.Seq == self.isn) || (self.marked && !SeqAfter(p.Seq + 1, self.seen))) {
    count(DropReason::SynRetransmission, len);
    return Admission::Dropped;
  }
  // The SYN that a SYN-ACK captured before it answers opens this very connection: what was
  // taken of the server's stream stays taken.
  if (p.IsRequest && !self.synSeen && response.synSeen && synAckKnown_ && synAckFor_ == p.Seq + 1) {
    self.isn = p.Seq;
    self.synSeen = true;
    if (!self.marked) self.startAt(p.Seq + 1);
    if (len > 0) count(DropReason::SynRetransmission, len);
    return Admission::Dropped;
  }
  return Admission::Restart;
}

tcpConnection::Admission tcpConnection::admitOverlapping(TcpPacket& p, tcpStream& self) {
  const uint64_t len = p.Payload.size();
  uint64_t trimmed = 0;
  if (!trimToTaken(p, self, trimmed)) {
    count(DropReason::StaleRetransmission, len);
    return Admission::Dropped;
  }
  if (coveredByBuffered(self, p.Seq, endSeq(p))) {
    count(DropReason::Duplicate, len);
    return Admission::Dropped;
  }
  if (trimmed > 0) count(DropReason::TrimmedOverlap, trimmed);
  return Admission::Admitted;
}

bool tcpConnection::retrimAfterFlush(TcpPacket& p, tcpStream& self) {
  // A flush may have given up a gap that held some or all of this segment's bytes.
  uint64_t trimmed = 0;
  if (!trimToTaken(p, self, trimmed)) {
    count(DropReason::StaleRetransmission, p.Payload.size());
    return false;
  }
  if (trimmed > 0) count(DropReason::TrimmedOverlap, trimmed);
  return true;
}

void tcpConnection::watchAcknowledged(bool isRequest) {
  tcpStream& s = isRequest ? request : response;
  uint32_t ack = s.acked;
  if (s.finSeen && SeqAfter(ack, s.fin)) ack = s.fin;  // the FIN takes a sequence number of its own
  if (!SeqAfter(ack, reachEnd(s))) {
    s.lossAge = 0;
    return;
  }
  if (++s.lossAge < kReorderTolerance) return;
  sendPartialPayload(isRequest, true, true);
}

void tcpConnection::restart(const TcpPacket& p, bool reportIncompletePayload) {
  const uint64_t buffered = bufferedBytes(request) + bufferedBytes(response);
  tcpStream& self = p.IsRequest ? request : response;
  if (self.marked) count(DropReason::Restart, buffered);
  pushFIN(reportIncompletePayload, false, false);
  handler->OnClear();
  processingResponse = false;
  self.startAt(p.Seq + 1);
  self.isn = p.Seq;
  self.synSeen = true;
  self.finSeen = false;
  for (tcpStream* s : {&request, &response}) {
    s->ackKnown = false;
    s->lossAge = 0;
  }
  responseAccepted_ = false;
  if (!p.IsRequest) {
    synAckFor_ = p.AckSeq;
    synAckKnown_ = p.HasFlag(pcap::pkt::kFlagACK);
  } else {
    synAckKnown_ = false;
    response.marked = response.synSeen = response.finSeen = false;
    clientStartKnown_ = false;
  }
}

// Out of order: fills the holes among the buffered packets that this segment covers, keeping the
// bytes already buffered; dropped when it filled none. Out of line, so that the common placements
// stay short.
tcpConnection::Placement tcpConnection::placeOutOfOrder(TcpPacket& p, tcpStream& self) {
  Placement at;
  const uint32_t end = endSeq(p);
  auto& pk = self.packets;
  const TcpPacket saved = p.Clone();
  uint32_t cur = p.Seq;
  size_t j = static_cast<size_t>(
      std::upper_bound(pk.begin(), pk.end(), cur, [](uint32_t v, const TcpPacket& q) { return SeqAfter(q.Seq, v); }) -
      pk.begin());
  if (j > 0 && SeqAfter(endSeq(pk[j - 1]), cur)) cur = endSeq(pk[j - 1]);
  uint64_t placed = 0;
  while (SeqAfter(end, cur)) {
    if (j < pk.size() && !SeqAfter(pk[j].Seq, cur)) {
      if (SeqAfter(endSeq(pk[j]), cur)) cur = endSeq(pk[j]);
      j++;
      continue;
    }
    uint32_t pieceEnd = end;
    if (j < pk.size() && SeqAfter(end, pk[j].Seq)) pieceEnd = pk[j].Seq;
    TcpPacket piece = saved;
    piece.Seq = cur;
    piece.Payload = saved.Payload.subspan(cur - saved.Seq, pieceEnd - cur);
    pk.insert(pk.begin() + static_cast<long>(j), std::move(piece));
    placed += pieceEnd - cur;
    j++;
    cur = pieceEnd;
  }
  if (placed == 0) {
    count(DropReason::Duplicate, p.Payload.size());
    at.dropped = true;
    return at;
  }
  if (placed < p.Payload.size()) count(DropReason::TrimmedOverlap, p.Payload.size() - placed);
  // Offered on arrival only when nothing waits behind a gap: a handler that empties the stream
  // once it has read what it can would throw those bytes away.
  at.readable = fullyReadable(self);
  return at;
}

void tcpConnection::offerReadable(bool isRequest, Time ts, uint32_t readablePackets) {
  tcpStream& s = isRequest ? request : response;
  if (readablePackets >= s.size()) {
    TcpReader r(&s);
    offer(isRequest, ts, &r);
    return;
  }
  std::vector<TcpPacket> behind(std::make_move_iterator(s.packets.begin() + readablePackets),
                                std::make_move_iterator(s.packets.end()));
  s.packets.erase(s.packets.begin() + readablePackets, s.packets.end());
  const uint32_t seen = s.seen;
  // What the handler takes ends where the readable run ends.
  if (!s.packets.empty()) s.seen = endSeq(s.packets.back());
  auto restore = [&] {
    s.seen = seen;
    s.packets.insert(s.packets.end(), std::make_move_iterator(behind.begin()), std::make_move_iterator(behind.end()));
  };
  try {
    TcpReader r(&s);
    offer(isRequest, ts, &r);
  } catch (...) {
    restore();
    throw;
  }
  restore();
}

PartialOffer tcpConnection::sendPartialPayload(bool isRequest, bool force, bool useLastTs) {
  tcpStream& s = isRequest ? request : response;
  // After the first round the stream is offered again with force and useLastTs off; those
  // rounds report Emptied when the stream ended empty and Shrunk otherwise.
  bool again = false;
  bool told = false;  // the handler has just been told that its bytes break off
  auto result = [&](PartialOffer r) {
    s.readableToEnd = fullyReadable(s);
    return again && r == PartialOffer::Nothing ? PartialOffer::Shrunk : r;
  };
  for (;;) {
    if (s.empty()) return result(PartialOffer::Emptied);
    if (s.marked && SeqAfter(s.packets[0].Seq, s.taken)) {
      // A gap in front of the buffered bytes, given up when forced, when the peer has those bytes
      // (they will not be sent again) or when too many packets wait behind it: what fills it later
      // is stale. The handler's bytes break off here, and it is told so before it gets the bytes
      // behind the gap.
      const bool acknowledged = s.ackKnown && SeqAfter(s.acked, s.taken);
      if (!force && !acknowledged && s.size() <= 16) return result(PartialOffer::Nothing);
      count(DropReason::Gap, s.packets[0].Seq - s.taken);
      s.taken = s.packets[0].Seq;
      droppedUnused_ = true;
      if (!told) offer(isRequest, useLastTs ? s.packets[0].Timestamp : Time{}, nullptr);
      if (s.empty()) return result(PartialOffer::Emptied);
    }
    const PayloadStatsResult st = TcpReader(&s).PayloadStats();
    Time ts{};
    if (useLastTs) ts = s.packets[std::max<uint32_t>(st.readablePackets, 1) - 1].Timestamp;
    const size_t before = s.size();
    offerReadable(isRequest, ts, st.readablePackets);
    told = false;
    processingResponse = !isRequest;
    if (s.size() != before) return result(s.empty() ? PartialOffer::Emptied : PartialOffer::Shrunk);
    if (!force && st.remainingPackets - st.readablePackets <= 16) return result(PartialOffer::Nothing);
    // Drop the bytes the handler left unused; at least one packet, so every round makes progress.
    const size_t k = std::max<uint32_t>(st.readablePackets, 1);
    uint64_t unused = 0;
    for (size_t i = 0; i < k && i < s.size(); i++) unused += s.packets[i].Payload.size();
    count(DropReason::Incomplete, unused);
    dropRun(s, k);
    droppedUnused_ = true;
    offer(isRequest, ts, nullptr);
    told = true;
    if (s.empty()) return result(PartialOffer::Emptied);
    again = true;
    force = false;
    useLastTs = false;
  }
}

void tcpConnection::pushFIN(bool reportIncompletePayload, bool useLastTs, bool requestOnly) {
  if (!reportIncompletePayload) {
    auto reoffer = [&](bool isRequest) {
      tcpStream& s = isRequest ? request : response;
      if (s.size() <= 1 || s.packets[0].Payload.empty()) return;
      for (;;) {
        const size_t before = s.size();
        processingResponse = !isRequest;
        TcpReader r(&s);
        offer(isRequest, s.packets.back().Timestamp, &r);
        if (s.size() >= before || s.empty()) return;
      }
    };
    reoffer(true);
    reoffer(false);
    request.clear();
    response.clear();
    return;
  }
  bool first = true;
  while (!request.empty()) {
    const PartialOffer r = sendPartialPayload(true, true, first);
    first = false;
    if (r == PartialOffer::Emptied) break;
  }
  request.clear();
  if (requestOnly) {
    response.clear();
    return;
  }
  if (!response.empty()) {
    bool lastTs = useLastTs;
    droppedUnused_ = false;
    while (!response.empty()) {
      const PartialOffer r = sendPartialPayload(false, true, lastTs);
      lastTs = false;
      if (r == PartialOffer::Emptied) break;
    }
    // A response the handler took whole is as if it had been taken on arrival (its segments only
    // came split or out of order); the exchange is declared over only when bytes were dropped.
    if (droppedUnused_) handler->OnResponse(Time{}, nullptr);
    response.clear();
  }
}

void tcpConnection::release() {
  handler.reset();
  request.clear();
  response.clear();
  syncStatus.store(statusClosed);
}

void tcpConnection::close(bool reportIncompletePayload) {
  const uint32_t st = syncStatus.load();
  switch (st) {
    case statusSync:
    case statusSyncStopped:
      try {
        if (st == statusSync) pushFIN(reportIncompletePayload, false, false);
        handler->OnClear();
        processingResponse = false;
      } catch (...) {
        // The connection is released all the same.
      }
      release();
      return;
    case statusAsync:
    case statusAsyncStopped:
      syncStatus.store(statusClosing);
      pktChan->Send(nullptr);
      return;
    default: return;
  }
}

void tcpConnection::flagEncryptedConnection() {
  uint32_t expected = statusSync;
  bool changed = syncStatus.compare_exchange_strong(expected, statusSyncStopped);
  if (!changed) {
    expected = statusAsync;
    changed = syncStatus.compare_exchange_strong(expected, statusAsyncStopped);
  }
  if (changed) {
    request.clear();
    response.clear();
  }
}

}  // namespace zr::agents::proto::tcp::sniffer
