#pragma once
// One tracked client connection: its request and response buffers. Each direction is an ordered
// byte stream of its own: a segment is filed by its sequence number, and the buffered bytes are
// offered to the handler whenever they reach further from the taken mark, whatever the other
// direction does meanwhile (clients that pipeline keep sending while the server answers). Bytes are
// given up only where the capture cannot deliver them: a gap the peer has acknowledged, a stream at
// its length limit, the end of the connection.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "agents/proto/pcap/pkt/pkt.h"
#include "agents/proto/tcp/sniffer/handler.h"
#include "agents/proto/tcp/sniffer/reader.h"
#include "platform/chan/chan.h"

namespace zr::agents::proto::tcp::sniffer {

// The connection event a sniffer reports.
enum ConnectionState : uint8_t {
  ConnOpenSyn = 1,
  ConnOpenNoSyn = 2,
  ConnOpenHint = 3,  // never sent
  ConnCloseFin = 4,
  ConnCloseRst = 5,
  ConnCloseLru = 6,
  ConnCloseHint = 7,     // never sent
  ConnCloseDecoder = 8,  // never sent
  ConnEncrypted = 9,
};

// Decoding status of a connection.
enum SyncStatus : uint32_t {
  statusSync = 0,          // decoded on the capture task
  statusSyncStopped = 1,   // decoding stopped; packets are ignored
  statusAsync = 2,         // decoded on the connection's processor task
  statusAsyncStopped = 3,  // processor still running, decoding stopped
  statusClosing = 4,       // the processor has been told to finish
  statusClosed = 5,        // handler and buffers released
};

// The largest number of packets one stream holds (0: no limit); set once at start-up.
void SetStreamLengthLimit(uint32_t n);
uint32_t StreamLengthLimit();

using tcpConnectionKey = uint64_t;

// An entry of a processor's queue: a packet copy, or the end marker (null).
using QueuedPacket = std::unique_ptr<pcap::pkt::TcpPacket>;

// One byte of bit-fields, as Placement: two bools were merged into one register at every filing.
struct PushResult {
  bool kept : 1 = false;  // the packet stays buffered: its message is incomplete
  bool stop : 1 = false;  // the handler returned DecoderStop for a request
};

// Why a segment, or some of its bytes, never reached the handler.
enum class DropReason : uint8_t {
  Duplicate,            // every byte is buffered already
  StaleRetransmission,  // every byte lies before the taken mark
  TrimmedOverlap,       // the bytes it shares with taken or buffered ones (the rest was filed)
  SynRetransmission,    // a SYN of the connection's own initial sequence number, or before bytes seen
  Overload,             // the stream was at its length limit
  StrayResponse,        // server bytes of a connection joined mid-stream, sent before any client byte seen arrived
  Restart,              // buffered bytes of a connection restarted by a SYN with a new sequence number
  Gap,                  // bytes the capture never had, given up (the peer acknowledged them, or at a forced offer)
  Incomplete,           // buffered bytes of an unfinished message given up by a partial offer
};
inline constexpr int kDropReasons = 9;
// "duplicate", "stale_retransmission", "trimmed_overlap", "syn_retransmission", "overload",
// "stray_response", "restart", "gap", "incomplete".
std::string_view String(DropReason r);

// Segments and bytes dropped by reason, per sniffer; written by the task that files the packets.
struct DropCounters {
  std::atomic<uint64_t> segments[kDropReasons] = {};
  std::atomic<uint64_t> bytes[kDropReasons] = {};
  void Add(DropReason r, uint64_t n) {
    segments[static_cast<int>(r)].fetch_add(1, std::memory_order_relaxed);
    bytes[static_cast<int>(r)].fetch_add(n, std::memory_order_relaxed);
  }
};

// What sendPartialPayload did.
enum class PartialOffer : uint8_t {
  Nothing = 0,  // the handler left the stream as it was and it was not forced
  Shrunk = 1,   // the stream shrank and still holds packets
  Emptied = 2,  // the stream is empty
};

struct tcpConnection {
  tcpConnectionKey key = 0;
  tcpStream request;
  tcpStream response;
  std::shared_ptr<platform::chan::Chan<QueuedPacket>> pktChan;  // asynchronous decoding only
  std::shared_ptr<TcpConnectionHandler> handler;
  DropCounters* drops = nullptr;  // the sniffer's; none counted when unset
  int64_t synTs = 0;              // nanoseconds since 1970
  int64_t ackTs = 0;
  // The neighbours in the sniffer's order of use (UsageOrder; the capture task's alone).
  tcpConnection* usagePrev = nullptr;
  tcpConnection* usageNext = nullptr;
  bool inUsageOrder = false;
  std::atomic<uint32_t> hintedTs{0};  // the time of a close hint: none reaches this agent, so it stays 0
  std::atomic<uint32_t> syncStatus{statusSync};
  bool seenAck = false;
  bool lastOpWasARequest = false;
  bool processingResponse = false;
  // FIN seen from the client and from the server (read and written by the capture task only).
  bool clientFin = false;
  bool serverFin = false;
  // The end of the client's bytes seen, or as its FIN or an RST tells it (capture task only).
  uint32_t clientEnd = 0;
  bool clientEndKnown = false;
  void noteClientEnd(uint32_t end) {
    if (clientEndKnown && !SeqAfter(end, clientEnd)) return;
    clientEnd = end;
    clientEndKnown = true;
  }
  // Where the server's bytes stand (response.seen, and response.marked) for the capture task, which
  // remembers them when the connection closes. Once a processor files the packets, the streams are
  // its own: it shares these copies after every packet, and the capture task reads them instead.
  std::atomic<uint32_t> sharedResponseSeen{0};
  std::atomic<bool> sharedResponseMarked{false};
  void shareResponseMarks() {
    sharedResponseSeen.store(response.seen, std::memory_order_relaxed);
    sharedResponseMarked.store(response.marked, std::memory_order_relaxed);
  }

  // Files one packet. p may point into the capture library's buffer: a packet kept beyond the
  // handler call is stored as a saved copy. A packet without payload only brings its
  // acknowledgement (see WantsAcks).
  PushResult pushPacket(pcap::pkt::TcpPacket& p, bool reportIncompletePayload, bool captureResponses);
  // What the caller of filePacket already knows of the packet: nothing, or that it is a data
  // segment (payload, no FIN, SYN or RST) of the given direction.
  enum class Known : uint8_t { Nothing, RequestData, ResponseData };
  // pushPacket's steps, inline (filing.h): the capture task's per-packet step files the common
  // segment through them without a call, with the direction it has decided already. The flag of
  // partial offers comes by reference: the common segment never reads it, and a value would be
  // loaded for every one and kept across the handler call.
  template <Known K = Known::Nothing>
  [[gnu::always_inline]] inline PushResult filePacket(pcap::pkt::TcpPacket& p, const bool& reportIncompletePayload,
                                                      bool captureResponses);
  // Whether bare acknowledgements matter to this connection: a stream waits behind a gap, or the
  // peer has acknowledged bytes a stream lacks. Read by the capture task, written by the task that
  // files the packets.
  bool WantsAcks() const { return wantsAcks_.load(std::memory_order_relaxed); }
  // Offers an incomplete stream to the handler and drops what it cannot use. A gap in front of the
  // buffered bytes is given up.
  PartialOffer sendPartialPayload(bool isRequest, bool force, bool useLastTs);
  // Flushes both streams to the handler and empties them.
  void pushFIN(bool reportIncompletePayload, bool useLastTs, bool requestOnly);
  // Ends the connection: flushed and released on the calling task when decoded there; a
  // processor is told to finish by the end marker.
  void close(bool reportIncompletePayload);
  // The stop step: decoding ends for good and both streams are emptied. The caller reports
  // ConnEncrypted.
  void flagEncryptedConnection();
  // Drops the handler and the buffers; the status becomes statusClosed.
  void release();

 private:
  // Where a filed segment went in its stream. One byte of bit-fields: where the filing paths
  // merge, four separate flags were packed into one register and unpacked again.
  struct Placement {
    bool dropped : 1 = false;   // nothing of it was new
    bool readable : 1 = false;  // every buffered byte is now reachable from the taken mark: offer them
    bool inPlace : 1 = false;   // it still points into the capture buffer
    bool direct : 1 = false;    // not buffered: the stream was empty and it is readable, so it is offered where it lies
  };
  enum class Admission : uint8_t { Admitted, Dropped, Restart };

  // The steps of pushPacket marked always_inline (filing.h) are its own code, split for reading:
  // every packet goes through them, and calls to them cost more than their common paths (the rare
  // paths they lead to, marked noinline, stay out of line in connection.cc).
  //
  // The admission rules: drops what was taken, trims what straddles the taken mark, tells SYN
  // retransmissions from new connections.
  [[gnu::always_inline]] inline Admission admitSegment(pcap::pkt::TcpPacket& p, tcpStream& self);
  // A SYN: a retransmission, the client's SYN behind the server's answer to it, or a restart.
  [[gnu::noinline]] Admission admitSyn(const pcap::pkt::TcpPacket& p, tcpStream& self);
  // A segment that may repeat taken or buffered bytes: trimmed, or dropped.
  [[gnu::noinline]] Admission admitOverlapping(pcap::pkt::TcpPacket& p, tcpStream& self);
  // The client starts a new message after the server spoke, with nothing buffered on either side:
  // both directions rest at message boundaries, and the handler is told so (OnReset).
  [[gnu::always_inline]] inline void passExchangeBoundary(const pcap::pkt::TcpPacket& p);
  // passExchangeBoundary's step once both streams are known to be empty.
  [[gnu::always_inline]] inline void passBoundaryAtRest(const pcap::pkt::TcpPacket& p);
  // Trims the segment again after a flush moved the taken mark; false when nothing of it is left.
  bool retrimAfterFlush(pcap::pkt::TcpPacket& p, tcpStream& self);
  // Server bytes of a connection joined mid-stream that answer nothing the capture saw the client send.
  [[gnu::always_inline]] inline bool strayResponse(const pcap::pkt::TcpPacket& p) const;
  // Notes the acknowledgement a packet carries for the other direction's bytes.
  [[gnu::always_inline]] inline void noteAck(const pcap::pkt::TcpPacket& p, bool isRequest);
  // Gives up the bytes a stream lacks once the peer has acknowledged them and a few more packets
  // went by without them (a capture may reorder a segment behind its acknowledgement). Called twice
  // for every packet filed: inline for the common stream with nothing buffered or acknowledged.
  void watchLoss(bool isRequest) {
    tcpStream& s = isRequest ? request : response;
    if (s.empty() || !s.ackKnown) {
      s.lossAge = 0;
      return;
    }
    watchAcknowledged(isRequest);
  }
  void watchAcknowledged(bool isRequest);
  // Offers only the readable run at the front: the packets behind a gap are kept out of the
  // handler's reach for the call, so that emptying the stream does not take them along.
  void offerReadable(bool isRequest, platform::clock::Time ts, uint32_t readablePackets);
  // Restarts tracking on a SYN with a new initial sequence number.
  void restart(const pcap::pkt::TcpPacket& p, bool reportIncompletePayload);
  // Puts the segment in order among the buffered ones, keeping the first copy of every byte.
  [[gnu::always_inline]] inline Placement placeSegment(pcap::pkt::TcpPacket& p, tcpStream& self,
                                                       bool reportIncompletePayload);
  // Returned by value, not filled through a reference: a placement whose address escapes lives on
  // the stack of every filing.
  [[gnu::noinline]] Placement placeOutOfOrder(pcap::pkt::TcpPacket& p, tcpStream& self);
  // The placement of a segment at the taken mark of an empty stream: offered where it lies.
  [[gnu::always_inline]] inline Placement placeAtMark(pcap::pkt::TcpPacket& p, tcpStream& self);
  // After a packet was filed: whether the connection now waits for acknowledgements (WantsAcks),
  // and the loss watch of both streams.
  [[gnu::always_inline]] inline PushResult settle(PushResult res);
  // settle's step when both streams are empty.
  [[gnu::always_inline]] inline void settleEmpty();
  // Offers the stream when the segment made it start at the taken mark; nullopt when it was kept
  // without an offer.
  [[gnu::always_inline]] inline std::optional<DecoderResponse> offerOnArrival(bool isRequest,
                                                                              const pcap::pkt::TcpPacket& p,
                                                                              const Placement& at);
  [[gnu::always_inline]] inline PushResult fileRequest(pcap::pkt::TcpPacket& p, const Placement& at);
  [[gnu::always_inline]] inline PushResult fileResponse(pcap::pkt::TcpPacket& p, const Placement& at);
  [[gnu::always_inline]] inline DecoderResponse offer(bool isRequest, platform::clock::Time ts, TcpReader* r);
  void count(DropReason r, uint64_t bytes) {
    if (drops != nullptr) drops->Add(r, bytes);
  }

  bool droppedUnused_ = false;  // a partial offer dropped bytes the handler left unused
  // Joined mid-stream: the first client byte seen, until the first response byte is accepted.
  uint32_t clientStartSeq_ = 0;
  bool clientStartKnown_ = false;
  bool responseAccepted_ = false;
  // The client sequence number the server's SYN-ACK acknowledged, while it stands.
  uint32_t synAckFor_ = 0;
  bool synAckKnown_ = false;
  std::atomic<bool> wantsAcks_{false};
};

}  // namespace zr::agents::proto::tcp::sniffer
