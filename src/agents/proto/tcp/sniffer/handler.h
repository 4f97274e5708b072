#pragma once
// The contract between TCP connection tracking and a protocol decoder: one handler per tracked
// connection, called with a reader over one direction's buffered packets.
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/clock/clock.h"

namespace zr::agents::common {
struct MetricAgentData;
}

namespace zr::agents::proto::tcp::sniffer {

class TcpReader;

// What a handler tells the tracker to do with the buffered packets.
enum DecoderResponse : uint8_t {
  DecoderNeedMore = 0,  // the bytes end inside a message: keep them and what arrives behind them
  DecoderConsumed = 1,  // used up or to be thrown away: empty the stream
  DecoderStop = 2,      // stop decoding this connection for good (it is encrypted)
};

// Calls into one handler never overlap; the tracker holds no lock of its own during them. A
// reader and its stream are valid only during the call. Each direction is offered on its own, as
// its bytes arrive, whatever the other direction does meanwhile. A null reader means: bytes of this
// direction were dropped (left undecoded by the handler, or never captured), so what follows may
// begin anywhere; the handler completes or abandons what it has pending.
class TcpConnectionHandler {
 public:
  virtual ~TcpConnectionHandler() = default;
  // Tracking of the connection starts over, or the connection ends.
  virtual void OnClear() = 0;
  // Never called by the tracker.
  virtual void OnConninfo(const common::MetricAgentData& info) = 0;
  virtual DecoderResponse OnRequest(platform::clock::Time ts, TcpReader* r) = 0;
  // An exchange boundary was passed: the client starts a new message after the server spoke, with
  // nothing buffered in either direction, so both rest at message boundaries.
  virtual void OnReset() = 0;
  virtual DecoderResponse OnResponse(platform::clock::Time ts, TcpReader* r) = 0;
};

// Makes one handler per tracked connection. Called with the process-wide sniffer lock held: it
// must not call back into the capture subsystem.
using TcpConnectionHandlerFactory = std::function<std::shared_ptr<TcpConnectionHandler>()>;

}  // namespace zr::agents::proto::tcp::sniffer
