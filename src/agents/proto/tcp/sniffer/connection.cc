#include "agents/proto/tcp/sniffer/connection.h"

#include <algorithm>

#include "log/log.h"

namespace zr::agents::proto::tcp::sniffer {

using pcap::pkt::TcpPacket;
using platform::clock::Time;

namespace {

uint32_t streamLengthLimit = 400;

uint32_t endSeq(const TcpPacket& p) { return p.Seq + static_cast<uint32_t>(p.Payload.size()); }

// Replaces a packet still pointing into the capture buffer by a saved copy.
void saveUnsaved(tcpStream& s) {
  for (auto& q : s.packets) {
    if (!q.Saved) q = q.Clone();
  }
}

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

}  // namespace

void SetStreamLengthLimit(uint32_t n) { streamLengthLimit = n; }
uint32_t StreamLengthLimit() { return streamLengthLimit; }

std::string_view String(DropReason r) {
  switch (r) {
    case DropReason::Duplicate: return "duplicate";
    case DropReason::StaleRetransmission: return "stale_retransmission";
    case DropReason::TrimmedOverlap: return "trimmed_overlap";
    case DropReason::SynRetransmission: return "syn_retransmission";
    case DropReason::Overload: return "overload";
    case DropReason::StrayResponse: return "stray_response";
    case DropReason::Restart: return "restart";
  }
  return "unknown";
}

DecoderResponse tcpConnection::offer(bool isRequest, Time ts, TcpReader* r) {
  return isRequest ? handler->OnRequest(ts, r) : handler->OnResponse(ts, r);
}

PushResult tcpConnection::pushPacket(TcpPacket& p, bool reportIncompletePayload, bool captureResponses) {
  hintedTs.store(0, std::memory_order_relaxed);
  if (p.HasFlag(pcap::pkt::kFlagFIN)) {
    // A FIN closes its own direction only; a response may still acknowledge it.
    if (p.IsRequest) {
      requestFinSeq_ = endSeq(p);
      requestFinKnown_ = true;
    }
    return {};
  }
  if (!captureResponses) {
    if (!p.HasFlag(pcap::pkt::kFlagSYN)) p.AckSeq = (p.IsRequest ? request : response).lastAck;
    if (!p.IsRequest) {
      sendPartialPayload(true, false, true);
      handler->OnResponse(p.Timestamp, nullptr);
      return {};
    }
  }
  tcpStream& self = p.IsRequest ? request : response;
  switch (admitSegment(p, self)) {
    case Admission::Dropped: return {};
    case Admission::Restart:
      passExchangeBoundary(p, reportIncompletePayload);
      restart(p, reportIncompletePayload);
      return {};
    case Admission::Admitted: break;
  }
  if (passExchangeBoundary(p, reportIncompletePayload) && !retrimAfterFlush(p, self)) return {};
  if (!p.IsRequest && !answersRequest(p)) {
    dropStrayResponse(p, reportIncompletePayload);
    return {};
  }
  const Placement at = placeSegment(p, self, reportIncompletePayload);
  if (at.dropped) return {};
  return p.IsRequest ? fileRequest(p, at) : fileResponse(p, at);
}

tcpConnection::Admission tcpConnection::admitSegment(TcpPacket& p, tcpStream& self) {
  const uint64_t len = p.Payload.size();
  if (p.HasFlag(pcap::pkt::kFlagSYN)) {
    // The connection's own SYN again, or one before bytes seen already, is a retransmission; any
    // other starts a new connection on the same endpoints.
    if ((self.synSeen && p.Seq == self.isn) || (self.marked && !SeqAfter(p.Seq + 1, self.seen))) {
      count(DropReason::SynRetransmission, len);
      return Admission::Dropped;
    }
    return Admission::Restart;
  }
  if (len == 0) return Admission::Admitted;
  if (!self.marked) {
    self.startAt(p.Seq);
    return Admission::Admitted;
  }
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

bool tcpConnection::passExchangeBoundary(const TcpPacket& p, bool reportIncompletePayload) {
  tcpStream& self = p.IsRequest ? request : response;
  tcpStream& other = p.IsRequest ? response : request;
  if (other.empty() && p.AckSeq == self.lastAck && !(p.IsRequest && processingResponse)) return false;
  const size_t n = self.size();
  if (n == 0 && other.empty()) {
    if (p.IsRequest || processingResponse) {
      if (p.IsRequest != processingResponse && p.AckSeq != self.lastAck) pushFIN(reportIncompletePayload, true, false);
      handler->OnReset();
      processingResponse = false;
    }
  } else {
    bool requestComplete = false;
    if (!p.IsRequest && n == 0 && !processingResponse) {
      if (self.lastAck == 0) {
        requestComplete = true;
      } else if (SeqAfter(p.AckSeq, self.lastAck)) {
        TcpReader r(&request);
        requestComplete = r.PayloadStats().readableBytes == p.AckSeq - self.lastAck;
      }
    }
    pushFIN(reportIncompletePayload, true, requestComplete);
    if (p.IsRequest) {
      handler->OnReset();
      processingResponse = false;
      nextSequenceNumber = 0;
    } else if (n > 0 || processingResponse) {
      handler->OnReset();
      processingResponse = false;
    }
  }
  other.clear();
  self.clear();  // flushed above; nothing of the old message stays
  self.lastAck = p.AckSeq;
  self.lastSeq = p.Seq;
  return true;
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
  if (p.IsRequest) {
    nextSequenceNumber = p.Seq + 1;
    response.marked = response.synSeen = false;
    requestFinKnown_ = false;
  }
}

bool tcpConnection::answersRequest(const TcpPacket& p) const {
  if (p.AckSeq == nextSequenceNumber) return true;
  // The client shut its side after the request: the answer acknowledges the FIN as well.
  return requestFinKnown_ && nextSequenceNumber == requestFinSeq_ && p.AckSeq == requestFinSeq_ + 1;
}

void tcpConnection::dropStrayResponse(const TcpPacket& p, bool reportIncompletePayload) {
  if (!response.empty() || !request.empty()) {
    auto it = std::lower_bound(response.packets.begin(), response.packets.end(), p.Seq,
                               [](const TcpPacket& q, uint32_t s) { return SeqAfter(s, q.Seq); });
    log::Printf(
        "pushPacket discarded this.nextSequenceNumber=%d packet.AckSeq=%d i=%d cntPackets=%d cntOtherPackets=%d",
        nextSequenceNumber, p.AckSeq, it - response.packets.begin(), response.size(), request.size());
  }
  count(DropReason::StrayResponse, p.Payload.size());
  pushFIN(reportIncompletePayload, true, false);
  handler->OnReset();
  processingResponse = false;
  nextSequenceNumber = 0;
  // Dropped on purpose: a retransmission of these bytes is stale as well.
  response.markTaken(endSeq(p));
}

tcpConnection::Placement tcpConnection::placeSegment(TcpPacket& p, tcpStream& self, bool reportIncompletePayload) {
  Placement at;
  const uint32_t limit = streamLengthLimit;
  size_t n = self.size();
  if (reportIncompletePayload && limit > 0 && n == limit && !self.packets[0].Payload.empty()) {
    if (sendPartialPayload(p.IsRequest, true, true) != PartialOffer::Nothing) n = self.size();
    if (!retrimAfterFlush(p, self)) {
      at.dropped = true;
      return at;
    }
  }
  const uint32_t end = endSeq(p);
  auto& pk = self.packets;
  if (n == 0) {
    self.lastSeq = p.Seq;
    pk.push_back(p);
    at.inPlace = true;
    at.atTaken = !self.marked || p.Seq == self.taken;
  } else if (limit > 0 && n >= limit) {
    // Overloaded (only without offers of incomplete messages): every later packet of this message
    // is dropped.
    if (!pk[0].Payload.empty()) {
      for (auto& q : pk) {
        q.Payload = {};
        q.Storage.reset();
      }
    }
    count(DropReason::Overload, p.Payload.size());
    at.dropped = true;
    return at;
  } else if (!SeqAfter(endSeq(pk.back()), p.Seq)) {
    // In order behind the last buffered byte.
    at.index = n;
    self.lastSeq = p.Seq;
    pk.push_back(p.Clone());
  } else {
    // Out of order: fill the holes among the buffered packets that this segment covers, keeping
    // the bytes already buffered.
    const TcpPacket saved = p.Clone();
    uint32_t cur = p.Seq;
    size_t j = static_cast<size_t>(
        std::upper_bound(pk.begin(), pk.end(), cur, [](uint32_t v, const TcpPacket& q) { return SeqAfter(q.Seq, v); }) -
        pk.begin());
    if (j > 0 && SeqAfter(endSeq(pk[j - 1]), cur)) cur = endSeq(pk[j - 1]);
    size_t first = 0;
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
      if (placed == 0) first = j;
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
    at.index = first;
    // Offered on arrival only when nothing waits behind a gap: a handler that empties the stream
    // once it has read what it can would throw those bytes away.
    if (first == 0 && (!self.marked || pk[0].Seq == self.taken)) {
      const PayloadStatsResult st = TcpReader(&self).PayloadStats();
      at.atTaken = st.remainingPackets == st.readablePackets;
    }
  }
  if (!self.marked) self.startAt(p.Seq);
  if (SeqAfter(end, self.seen)) self.seen = end;
  return at;
}

std::optional<DecoderResponse> tcpConnection::offerOnArrival(bool isRequest, const TcpPacket& p, const Placement& at) {
  tcpStream& s = isRequest ? request : response;
  if (!at.atTaken) {
    // Kept for a later offer: behind a gap, or inside the buffered message.
    if (at.inPlace) saveUnsaved(s);
    return std::nullopt;
  }
  TcpReader r(&s);
  return offer(isRequest, p.Timestamp, &r);
}

PushResult tcpConnection::fileRequest(TcpPacket& p, const Placement& at) {
  PushResult res;
  const auto d = offerOnArrival(true, p, at);
  if (!d) {
    res.kept = true;
  } else if (*d == DecoderNeedMore) {
    saveUnsaved(request);
    res.kept = !request.empty();
  } else {
    request.clear();
    res.stop = *d == DecoderStop;
  }
  response.clear();
  processingResponse = false;
  const uint32_t end = endSeq(p);
  if (nextSequenceNumber == 0 || SeqAfter(end, nextSequenceNumber)) nextSequenceNumber = end;
  return res;
}

PushResult tcpConnection::fileResponse(TcpPacket& p, const Placement& at) {
  PushResult res;
  const auto d = offerOnArrival(false, p, at);
  if (!d) {
    res.kept = true;
  } else if (*d == DecoderConsumed) {
    response.clear();
  } else {
    saveUnsaved(response);
    res.kept = !response.empty();
  }
  request.clear();
  processingResponse = true;
  return res;
}

PartialOffer tcpConnection::sendPartialPayload(bool isRequest, bool force, bool useLastTs) {
  tcpStream& s = isRequest ? request : response;
  // After the first round the stream is offered again with force and useLastTs off; those
  // rounds report Emptied when the stream ended empty and Shrunk otherwise.
  bool again = false;
  auto result = [&](PartialOffer r) { return again && r == PartialOffer::Nothing ? PartialOffer::Shrunk : r; };
  for (;;) {
    if (s.empty()) return result(PartialOffer::Emptied);
    // An incomplete offer gives up a gap in front of the buffered bytes: what fills it later is stale.
    if (s.marked && SeqAfter(s.packets[0].Seq, s.taken)) s.taken = s.packets[0].Seq;
    const PayloadStatsResult st = TcpReader(&s).PayloadStats();
    Time ts{};
    if (useLastTs) ts = s.packets[std::max<uint32_t>(st.readablePackets, 1) - 1].Timestamp;
    const size_t before = s.size();
    {
      TcpReader r(&s);
      offer(isRequest, ts, &r);
    }
    processingResponse = !isRequest;
    if (s.size() != before) return result(s.empty() ? PartialOffer::Emptied : PartialOffer::Shrunk);
    if (!force && st.remainingPackets - st.readablePackets <= 16) return result(PartialOffer::Nothing);
    // Drop the bytes the handler left unused; at least one packet, so every round makes progress.
    s.dropFront(std::max<uint32_t>(st.readablePackets, 1));
    droppedUnused_ = true;
    offer(isRequest, ts, nullptr);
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
  const bool requestWasEmpty = request.empty();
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
  if (requestWasEmpty && !response.empty()) {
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
