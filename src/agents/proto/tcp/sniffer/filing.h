#pragma once
// The steps that file one packet into its connection (tcpConnection::filePacket, the body of
// pushPacket), inline: pushPacket is made of them, and the capture task's per-packet step files the
// common segment through them without a call. The rare paths they lead to stay out of line in
// connection.cc.
#include <cstdint>
#include <optional>

#include "agents/proto/pcap/pkt/pkt.h"
#include "agents/proto/tcp/sniffer/connection.h"
#include "agents/proto/tcp/sniffer/handler.h"
#include "agents/proto/tcp/sniffer/reader.h"
#include "platform/clock/clock.h"

namespace zr::agents::proto::tcp::sniffer {

namespace filing {

// StreamLengthLimit's value.
inline uint32_t streamLengthLimit = 400;

inline uint32_t endSeq(const pcap::pkt::TcpPacket& p) { return p.Seq + static_cast<uint32_t>(p.Payload.size()); }

// The acknowledgement number every buffered packet carries: readability within one direction's
// stream depends on its sequence numbers alone.
inline constexpr uint32_t kStreamAck = 0;

// Replaces a packet still pointing into the capture buffer by a saved copy, and keeps a copy of
// a segment offered where it lies.
void saveUnsaved(tcpStream& s);

}  // namespace filing

inline DecoderResponse tcpConnection::offer(bool isRequest, platform::clock::Time ts, TcpReader* r) {
  return isRequest ? handler->OnRequest(ts, r) : handler->OnResponse(ts, r);
}

inline tcpConnection::Admission tcpConnection::admitSegment(pcap::pkt::TcpPacket& p, tcpStream& self) {
  if (p.HasFlag(pcap::pkt::kFlagSYN)) return admitSyn(p, self);
  const uint64_t len = p.Payload.size();
  if (len == 0) return Admission::Admitted;
  if (!self.marked) {
    self.startAt(p.Seq);
    return Admission::Admitted;
  }
  // The common segment, in order with nothing buffered: nothing to trim, nothing it could repeat.
  if (p.Seq == self.taken && self.empty()) return Admission::Admitted;
  return admitOverlapping(p, self);
}

inline void tcpConnection::passExchangeBoundary(const pcap::pkt::TcpPacket& p) {
  if (!request.empty() || !response.empty()) return;
  passBoundaryAtRest(p);
}

inline void tcpConnection::passBoundaryAtRest(const pcap::pkt::TcpPacket& p) {
  // The server spoke since the client's last packet (or this is the first one).
  if (!processingResponse && p.AckSeq == request.lastAck) return;
  handler->OnReset();
  processingResponse = false;
}

inline bool tcpConnection::strayResponse(const pcap::pkt::TcpPacket& p) const {
  if (responseAccepted_ || request.synSeen || response.synSeen) return false;
  // An answer acknowledges the request it answers; one that acknowledges no client byte seen
  // answers a request from before the capture.
  return !clientStartKnown_ || !SeqAfter(p.AckSeq, clientStartSeq_);
}

inline void tcpConnection::noteAck(const pcap::pkt::TcpPacket& p, bool isRequest) {
  if (!p.HasFlag(pcap::pkt::kFlagACK)) return;
  tcpStream& other = isRequest ? response : request;
  if (!other.ackKnown || SeqAfter(p.AckSeq, other.acked)) {
    other.acked = p.AckSeq;
    other.ackKnown = true;
  }
}

inline tcpConnection::Placement tcpConnection::placeSegment(pcap::pkt::TcpPacket& p, tcpStream& self,
                                                            bool reportIncompletePayload) {
  Placement at;
  const uint32_t limit = filing::streamLengthLimit;
  // Mostly the stream is empty, which needs no packet count: an empty stream is never at its limit.
  size_t n = 0;
  if (!self.empty()) {
    n = self.size();
    // A stream at its limit is rare: that test comes first.
    if (n == limit && limit > 0 && reportIncompletePayload && !self.packets[0].Payload.empty()) {
      if (sendPartialPayload(p.IsRequest, true, true) != PartialOffer::Nothing) n = self.size();
      if (!retrimAfterFlush(p, self)) {
        at.dropped = true;
        return at;
      }
    }
  }
  // One stream is one byte stream: the readability of buffered packets does not hang on what the
  // other direction acknowledged meanwhile.
  p.AckSeq = filing::kStreamAck;
  const uint32_t end = filing::endSeq(p);
  auto& pk = self.packets;
  if (n == 0) {
    at.inPlace = true;
    at.readable = !self.marked || p.Seq == self.taken;
    // A readable segment is offered where it lies (offerOnArrival); one behind a gap waits here.
    if (at.readable) {
      at.direct = true;
    } else {
      pk.push_back(p);
    }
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
  } else if (!SeqAfter(filing::endSeq(pk.back()), p.Seq)) {
    // In order behind the last buffered byte; it stays in the capture buffer until the offer.
    at.readable = self.readableToEnd && p.Seq == filing::endSeq(pk.back());
    pk.push_back(p);
    at.inPlace = true;
  } else {
    at = placeOutOfOrder(p, self);
    if (at.dropped) return at;
  }
  self.readableToEnd = at.readable;
  if (!self.marked) self.startAt(p.Seq);
  if (SeqAfter(end, self.seen)) self.seen = end;
  return at;
}

inline std::optional<DecoderResponse> tcpConnection::offerOnArrival(bool isRequest, const pcap::pkt::TcpPacket& p,
                                                                    const Placement& at) {
  tcpStream& s = isRequest ? request : response;
  if (!at.readable) {
    // Kept for a later offer: behind a gap.
    if (at.inPlace) filing::saveUnsaved(s);
    return std::nullopt;
  }
  if (!at.direct) {
    TcpReader r(&s);
    return offer(isRequest, p.Timestamp, &r);
  }
  // The stream holds the segment where it lies for this call only: the callers empty the stream
  // or keep a saved copy of it (saveUnsaved), and a throwing handler leaves that copy behind.
  s.direct = &p;
  TcpReader r(&s);
  try {
    return offer(isRequest, p.Timestamp, &r);
  } catch (...) {
    filing::saveUnsaved(s);
    throw;
  }
}

inline PushResult tcpConnection::fileRequest(pcap::pkt::TcpPacket& p, const Placement& at) {
  PushResult res;
  const auto d = offerOnArrival(true, p, at);
  if (!d) {
    res.kept = true;
  } else if (*d == DecoderNeedMore) {
    filing::saveUnsaved(request);
    res.kept = !request.empty();
  } else {
    request.clearAfterOffer();
    res.stop = *d == DecoderStop;
  }
  processingResponse = false;
  return res;
}

inline PushResult tcpConnection::fileResponse(pcap::pkt::TcpPacket& p, const Placement& at) {
  PushResult res;
  const auto d = offerOnArrival(false, p, at);
  if (!d) {
    res.kept = true;
  } else if (*d == DecoderConsumed) {
    response.clearAfterOffer();
  } else {
    filing::saveUnsaved(response);
    res.kept = !response.empty();
  }
  processingResponse = true;
  return res;
}

inline tcpConnection::Placement tcpConnection::placeAtMark(pcap::pkt::TcpPacket& p, tcpStream& self) {
  Placement at;
  p.AckSeq = filing::kStreamAck;
  at.inPlace = at.readable = at.direct = true;
  self.readableToEnd = true;
  const uint32_t end = filing::endSeq(p);
  if (SeqAfter(end, self.seen)) self.seen = end;
  return at;
}

inline void tcpConnection::settleEmpty() {
  request.lossAge = response.lossAge = 0;
  wantsAcks_.store(false, std::memory_order_relaxed);
}

inline PushResult tcpConnection::settle(PushResult res) {
  if (request.empty() && response.empty()) {
    // Mostly both directions rest at message boundaries: nothing lacks bytes, nothing waits.
    settleEmpty();
    return res;
  }
  watchLoss(true);
  watchLoss(false);
  auto waits = [](const tcpStream& s) { return !s.empty() && (!s.readableToEnd || s.lossAge > 0); };
  wantsAcks_.store(waits(request) || waits(response), std::memory_order_relaxed);
  return res;
}

template <tcpConnection::Known K>
inline PushResult tcpConnection::filePacket(pcap::pkt::TcpPacket& p, const bool& reportIncompletePayload,
                                            bool captureResponses) {
  constexpr bool kData = K != Known::Nothing;
  const bool isRequest = kData ? K == Known::RequestData : p.IsRequest;
  tcpStream& self = isRequest ? request : response;
  // The common segment: data at the taken mark of its empty stream without FIN or SYN, from a
  // direction already under way, while the other direction holds nothing either. Admission and
  // placement have nothing to decide for it (the general steps below come to the same): it is
  // offered where it lies.
  tcpStream& other = isRequest ? response : request;
  if (captureResponses && (kData || (!p.HasFlag(pcap::pkt::kFlagFIN | pcap::pkt::kFlagSYN) && !p.Payload.empty())) &&
      self.marked && p.Seq == self.taken && self.empty() && other.empty() &&
      (isRequest ? clientStartKnown_ || request.synSeen : responseAccepted_)) {
    noteAck(p, isRequest);
    if (isRequest) passBoundaryAtRest(p);
    self.lastAck = p.AckSeq;
    const Placement at = placeAtMark(p, self);
    const PushResult res = isRequest ? fileRequest(p, at) : fileResponse(p, at);
    // The handler reads only its own stream: the other one is still empty, and this one is empty
    // unless the segment was kept.
    if (!res.kept) [[likely]] {
      settleEmpty();
      return res;
    }
    return settle(res);
  }
  // Any other data segment takes the general steps out of line: inline, they cost the common
  // segment the registers and stack slots they keep ready.
  if constexpr (kData) return pushPacket(p, reportIncompletePayload, captureResponses);
  if (p.HasFlag(pcap::pkt::kFlagFIN)) {
    // A FIN closes its own direction only; the peer acknowledges it one past its bytes. The last
    // bytes a client sends may ride on it (a shutdown while they wait in its send buffer).
    self.fin = filing::endSeq(p);
    self.finSeen = true;
    if (p.Payload.empty()) return {};
    p.Flags &= static_cast<uint16_t>(~pcap::pkt::kFlagFIN);
  }
  if (!captureResponses) {
    if (!p.HasFlag(pcap::pkt::kFlagSYN)) p.AckSeq = self.lastAck;
    if (!p.IsRequest) {
      sendPartialPayload(true, false, true);
      handler->OnResponse(p.Timestamp, nullptr);
      return {};
    }
  }
  const Admission admission = admitSegment(p, self);
  if (admission == Admission::Restart) {
    restart(p, reportIncompletePayload);
    return {};
  }
  noteAck(p, p.IsRequest);
  PushResult res;
  if (admission == Admission::Admitted && !p.Payload.empty()) {
    if (!p.IsRequest && strayResponse(p)) {
      count(DropReason::StrayResponse, p.Payload.size());
      // Dropped on purpose: a retransmission of these bytes is stale as well.
      response.markTaken(filing::endSeq(p));
    } else {
      if (p.IsRequest) {
        if (!clientStartKnown_ && !request.synSeen) {
          clientStartSeq_ = p.Seq;
          clientStartKnown_ = true;
        }
        passExchangeBoundary(p);
      } else if (!responseAccepted_) {
        responseAccepted_ = true;
        // Joined mid-stream, the first answer to a request seen is where the server's stream starts.
        if (!response.synSeen && response.empty() && SeqAfter(p.Seq, response.taken))
          response.taken = response.seen = p.Seq;
      }
      self.lastAck = p.AckSeq;
      const Placement at = placeSegment(p, self, reportIncompletePayload);
      if (!at.dropped) res = p.IsRequest ? fileRequest(p, at) : fileResponse(p, at);
    }
  }
  return settle(res);
}

}  // namespace zr::agents::proto::tcp::sniffer
