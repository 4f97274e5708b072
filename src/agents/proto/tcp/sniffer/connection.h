#pragma once
// One tracked client connection: its request and response buffers and the numbers that tell where
// one message exchange ends and the next begins. The model is request/response: filing a packet
// into one stream empties the other, and a change of direction or of acknowledgement number ends
// the current message, which is then flushed to the handler.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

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

struct tcpConnection {
  tcpConnectionKey key = 0;
  tcpStream request;
  tcpStream response;
  std::shared_ptr<platform::chan::Chan<QueuedPacket>> pktChan;  // asynchronous decoding only
  std::shared_ptr<TcpConnectionHandler> handler;
  int64_t synTs = 0;  // nanoseconds since 1970
  int64_t ackTs = 0;
  utils::IdxType usageListNode = utils::kNoIdx;
  std::atomic<uint32_t> hintedTs{0};  // written by both tasks of an asynchronous connection
  uint32_t nextSequenceNumber = 0;    // the acknowledgement a response must carry (0: unknown)
  std::atomic<uint32_t> syncStatus{statusSync};
  bool seenAck = false;
  bool lastOpWasARequest = false;
  bool processingResponse = false;

  // Files one packet. p may point into the capture library's buffer: a packet kept beyond the
  // handler call is stored as a saved copy.
  PushResult pushPacket(pcap::pkt::TcpPacket& p, bool reportIncompletePayload, bool captureResponses);
  // Offers an incomplete stream to the handler and drops what it cannot use: 0 nothing was done,
  // 1 the stream shrank and still holds packets, 2 the stream is empty.
  uint8_t sendPartialPayload(bool isRequest, bool force, bool useLastTs);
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
  DecoderResponse offer(bool isRequest, platform::clock::Time ts, TcpReader* r);
};

}  // namespace zr::agents::proto::tcp::sniffer
