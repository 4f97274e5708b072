#include "agents/proto/tcp/sniffer/connection.h"

#include <algorithm>

#include "log/log.h"

namespace zr::agents::proto::tcp::sniffer {

using pcap::pkt::TcpPacket;
using platform::clock::Time;

namespace {

uint32_t streamLengthLimit = 400;

// Sequence numbers compare in serial arithmetic (modulo 2^32), so ordering and duplicate tests
// hold across a wrap of the sequence space.
bool seqAfter(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

uint32_t endSeq(const TcpPacket& p) { return p.Seq + static_cast<uint32_t>(p.Payload.size()); }

// A data segment wholly at or before seq carries only bytes seen already.
bool endsAtOrBefore(const TcpPacket& p, uint32_t seq) {
  return !p.Payload.empty() && !p.HasFlag(pcap::pkt::kFlagSYN) && static_cast<int32_t>(seq - endSeq(p)) >= 0;
}

// Replaces a packet still pointing into the capture buffer by a saved copy.
void saveUnsaved(tcpStream& s) {
  for (auto& q : s.packets) {
    if (!q.Saved) q = q.Clone();
  }
}

}  // namespace

void SetStreamLengthLimit(uint32_t n) { streamLengthLimit = n; }
uint32_t StreamLengthLimit() { return streamLengthLimit; }

DecoderResponse tcpConnection::offer(bool isRequest, Time ts, TcpReader* r) {
  return isRequest ? handler->OnRequest(ts, r) : handler->OnResponse(ts, r);
}

PushResult tcpConnection::pushPacket(TcpPacket& p, bool reportIncompletePayload, bool captureResponses) {
  hintedTs.store(0, std::memory_order_relaxed);
  const bool syn = p.HasFlag(pcap::pkt::kFlagSYN);
  if (!captureResponses) {
    if (!syn) p.AckSeq = (p.IsRequest ? request : response).lastAck;
    if (!p.IsRequest) {
      sendPartialPayload(true, false, true);
      handler->OnResponse(p.Timestamp, nullptr);
      return {};
    }
  }
  tcpStream& self = p.IsRequest ? request : response;
  tcpStream& other = p.IsRequest ? response : request;
  size_t n = self.size();
  size_t idx = 0;
  const uint32_t limit = streamLengthLimit;

  if (!other.empty() || p.AckSeq != self.lastAck || (p.IsRequest && processingResponse)) {
    // Exchange boundary.
    if (n == 0 && other.empty()) {
      if (p.IsRequest || processingResponse) {
        if (p.IsRequest != processingResponse && p.AckSeq != self.lastAck)
          pushFIN(reportIncompletePayload, true, false);
        handler->OnReset();
        processingResponse = false;
      }
    } else {
      bool requestComplete = false;
      if (!p.IsRequest && n == 0 && !processingResponse) {
        if (self.lastAck == 0) {
          requestComplete = true;
        } else if (seqAfter(p.AckSeq, self.lastAck)) {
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
    self.lastEnd = endSeq(p);
    idx = 0;
  } else {
    // Same message.
    if (reportIncompletePayload && limit > 0 && n == limit && !self.packets[0].Payload.empty()) {
      const uint8_t r = sendPartialPayload(p.IsRequest, true, true);
      if (r == 1 || r == 2) n = self.size();
    }
    if (n == 0) {
      if (self.lastSeq != 0) {
        if (p.Seq == self.lastSeq || endsAtOrBefore(p, self.lastEnd)) return {};
        // A retransmission that starts inside bytes already taken (a tail-loss probe resends the
        // end of the last segment) brings only its new tail; the rest would reach the handler twice.
        if (!p.Payload.empty() && seqAfter(self.lastEnd, p.Seq)) {
          p.Payload = p.Payload.subspan(self.lastEnd - p.Seq);
          p.Seq = self.lastEnd;
        }
      }
      self.lastSeq = p.Seq;
      self.lastEnd = endSeq(p);
      idx = 0;
    } else if (limit > 0 && n >= limit) {
      // Overloaded: every later packet of this message is dropped.
      if (!self.packets[0].Payload.empty()) {
        for (auto& q : self.packets) {
          q.Payload = {};
          q.Storage.reset();
        }
      }
      return {};
    } else if (seqAfter(p.Seq, self.packets.back().Seq)) {
      idx = n;
      self.lastSeq = p.Seq;
      if (seqAfter(endSeq(p), self.lastEnd)) self.lastEnd = endSeq(p);
    } else {
      auto it = std::lower_bound(self.packets.begin(), self.packets.end(), p.Seq,
                                 [](const TcpPacket& q, uint32_t s) { return seqAfter(s, q.Seq); });
      idx = static_cast<size_t>(it - self.packets.begin());
      if (it != self.packets.end() && it->Seq == p.Seq) return {};  // duplicate
      if (idx == 0) {
        // A retransmission of bytes already consumed must not restart the connection.
        if (endsAtOrBefore(p, self.packets[0].Seq)) return {};
        pushFIN(reportIncompletePayload, false, false);
        handler->OnClear();
        processingResponse = false;
        other.clear();
        self.clear();
        nextSequenceNumber = 0;
      }
    }
  }

  if (syn) {
    pushFIN(reportIncompletePayload, false, false);
    handler->OnClear();
    processingResponse = false;
    if (p.IsRequest) nextSequenceNumber = p.Seq + 1;
    return {};
  }

  PushResult res;
  if (p.IsRequest) {
    if (idx == 0 && self.empty()) {
      self.packets.push_back(p);
      TcpReader r(&self);
      const DecoderResponse d = handler->OnRequest(p.Timestamp, &r);
      if (d == DecoderNeedMore) {
        saveUnsaved(self);
        res.kept = !self.empty();
      } else {
        self.clear();
        res.stop = d == DecoderStop;
      }
    } else {
      self.packets.insert(self.packets.begin() + static_cast<long>(idx), p.Clone());
      res.kept = true;
    }
    response.clear();
    processingResponse = false;
    const uint32_t end = endSeq(p);
    if (end > p.Seq) {
      nextSequenceNumber = std::max(nextSequenceNumber, end);
    } else {
      nextSequenceNumber = end;
    }
    return res;
  }

  if (p.AckSeq != nextSequenceNumber) {
    // The response answers no buffered request.
    if (!self.empty() || !other.empty()) {
      log::Printf(
          "pushPacket discarded this.nextSequenceNumber=%d packet.AckSeq=%d i=%d cntPackets=%d cntOtherPackets=%d",
          nextSequenceNumber, p.AckSeq, idx, n, request.size());
    }
    pushFIN(reportIncompletePayload, true, false);
    handler->OnReset();
    processingResponse = false;
    nextSequenceNumber = 0;
    return {};
  }
  if (idx == 0 && self.empty()) {
    self.packets.push_back(p);
    TcpReader r(&self);
    const DecoderResponse d = handler->OnResponse(p.Timestamp, &r);
    if (d == DecoderConsumed) {
      self.clear();
    } else {
      saveUnsaved(self);
      res.kept = !self.empty();
    }
  } else {
    self.packets.insert(self.packets.begin() + static_cast<long>(idx), p.Clone());
    res.kept = true;
  }
  request.clear();
  processingResponse = true;
  return res;
}

uint8_t tcpConnection::sendPartialPayload(bool isRequest, bool force, bool useLastTs) {
  tcpStream& s = isRequest ? request : response;
  // After the first round the stream is offered again with force and useLastTs off; those
  // rounds report 2 when the stream ended empty and 1 otherwise.
  bool again = false;
  auto result = [&](uint8_t r) -> uint8_t { return again ? (r == 2 ? 2 : 1) : r; };
  for (;;) {
    if (s.empty()) return result(2);
    const PayloadStatsResult st = TcpReader(&s).PayloadStats();
    Time ts{};
    if (useLastTs) ts = s.packets[std::max<uint32_t>(st.readablePackets, 1) - 1].Timestamp;
    const size_t before = s.size();
    {
      TcpReader r(&s);
      offer(isRequest, ts, &r);
    }
    processingResponse = !isRequest;
    if (s.size() != before) return result(s.empty() ? 2 : 1);
    if (!force && st.remainingPackets - st.readablePackets <= 16) return result(0);
    // Drop the bytes the handler left unused; at least one packet, so every round makes progress.
    const size_t drop = std::min<size_t>(std::max<uint32_t>(st.readablePackets, 1), s.size());
    s.packets.erase(s.packets.begin(), s.packets.begin() + static_cast<long>(drop));
    offer(isRequest, ts, nullptr);
    if (s.empty()) return result(2);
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
    const uint8_t r = sendPartialPayload(true, true, first);
    first = false;
    if (r == 2) break;
  }
  request.clear();
  if (requestOnly) {
    response.clear();
    return;
  }
  if (requestWasEmpty && !response.empty()) {
    bool lastTs = useLastTs;
    while (!response.empty()) {
      const uint8_t r = sendPartialPayload(false, true, lastTs);
      lastTs = false;
      if (r == 2) break;
    }
    handler->OnResponse(Time{}, nullptr);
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
