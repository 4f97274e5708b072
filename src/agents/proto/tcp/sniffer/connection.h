#pragma once
// One tracked client connection: its request and response buffers and the numbers that tell where
// one message exchange ends and the next begins. The model is request/response: filing a packet
// into one stream empties the other, and a change of direction or of acknowledgement number ends
// the current message, which is then flushed to the handler.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "agents/proto/pcap/pkt/pkt.h"
#include "agents/proto/tcp/sniffer/handler.h"
#include "agents/proto/tcp/sniffer/reader.h"
#include "agents/proto/utils/dllist.h"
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

struct PushResult {
  bool kept = false;  // the packet stays buffered: its message is incomplete
  bool stop = false;  // the handler returned DecoderStop for a request
};

// Why a segment, or some of its bytes, never reached the handler.
enum class DropReason : uint8_t {
  Duplicate,            // every byte is buffered already
  StaleRetransmission,  // every byte lies before the taken mark
  TrimmedOverlap,       // the bytes it shares with taken or buffered ones (the rest was filed)
  SynRetransmission,    // a SYN of the connection's own initial sequence number, or before bytes seen
  Overload,             // the stream was at its length limit
  StrayResponse,        // a response that answers no buffered request
  Restart,              // buffered bytes of a connection restarted by a SYN with a new sequence number
};
inline constexpr int kDropReasons = 7;
// "duplicate", "stale_retransmission", "trimmed_overlap", "syn_retransmission", "overload",
// "stray_response", "restart".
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
  utils::IdxType usageListNode = utils::kNoIdx;
  std::atomic<uint32_t> hintedTs{0};  // written by both tasks of an asynchronous connection
  uint32_t nextSequenceNumber = 0;    // the acknowledgement a response must carry (0: unknown)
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

  // Files one packet. p may point into the capture library's buffer: a packet kept beyond the
  // handler call is stored as a saved copy.
  PushResult pushPacket(pcap::pkt::TcpPacket& p, bool reportIncompletePayload, bool captureResponses);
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
  // Where a filed segment went in its stream.
  struct Placement {
    size_t index = 0;      // of its first byte
    bool dropped = false;  // nothing of it was new
    bool atTaken = false;  // the stream now starts at the taken mark with it: offer it on arrival
    bool inPlace = false;  // it is the stream's only packet, still pointing into the capture buffer
  };
  enum class Admission : uint8_t { Admitted, Dropped, Restart };

  // The admission rules: drops what was taken, trims what straddles the taken mark, tells SYN
  // retransmissions from new connections.
  Admission admitSegment(pcap::pkt::TcpPacket& p, tcpStream& self);
  // The exchange boundary: flushes the finished message when direction or acknowledgement changed.
  // Returns whether one was passed (the stream is then empty).
  bool passExchangeBoundary(const pcap::pkt::TcpPacket& p, bool reportIncompletePayload);
  // Trims the segment again after a flush moved the taken mark; false when nothing of it is left.
  bool retrimAfterFlush(pcap::pkt::TcpPacket& p, tcpStream& self);
  // Restarts tracking on a SYN with a new initial sequence number.
  void restart(const pcap::pkt::TcpPacket& p, bool reportIncompletePayload);
  // Puts the segment in order among the buffered ones, keeping the first copy of every byte.
  Placement placeSegment(pcap::pkt::TcpPacket& p, tcpStream& self, bool reportIncompletePayload);
  // Offers the stream when the segment made it start at the taken mark; nullopt when it was kept
  // without an offer.
  std::optional<DecoderResponse> offerOnArrival(bool isRequest, const pcap::pkt::TcpPacket& p, const Placement& at);
  PushResult fileRequest(pcap::pkt::TcpPacket& p, const Placement& at);
  PushResult fileResponse(pcap::pkt::TcpPacket& p, const Placement& at);
  // Whether a response carries the acknowledgement the buffered request expects.
  bool answersRequest(const pcap::pkt::TcpPacket& p) const;
  // A response that answers no buffered request: the exchange is flushed and the segment dropped.
  void dropStrayResponse(const pcap::pkt::TcpPacket& p, bool reportIncompletePayload);
  DecoderResponse offer(bool isRequest, platform::clock::Time ts, TcpReader* r);
  void count(DropReason r, uint64_t bytes) {
    if (drops != nullptr) drops->Add(r, bytes);
  }

  // Where the client's FIN lies, once seen (written by the task that files the packets).
  uint32_t requestFinSeq_ = 0;
  bool droppedUnused_ = false;  // a partial offer dropped bytes the handler left unused
  bool requestFinKnown_ = false;
};

}  // namespace zr::agents::proto::tcp::sniffer
