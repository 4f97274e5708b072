// The message loop: the sniffer's request and response runs, framed message by message and
// dispatched through the handler table.
#include <algorithm>
#include <cctype>
#include <string>

#include "agents/proto/pgsql/framing.h"
#include "agents/proto/pgsql/logging.h"
#include "agents/proto/pgsql/state.h"
#include "core/ident/ident.h"
#include "platform/wire/cursor.h"

namespace zr::agents::proto::pgsql {

namespace {

// Appended piece by piece: g++ 12 at -O3 warns about a chain of string operator+ here.
std::string offsetText(const Offset& o) {
  std::string s = "{";
  s += std::to_string(o.packetIx);
  s += ' ';
  s += std::to_string(o.packetOffset);
  s += '}';
  return s;
}

// Bodies that may hold a password, an authentication exchange or a cancel key are never dumped.
bool secretBearing(PostgreSQLMsgType key) {
  return key == kStartupFamily || key == 'p' || key == (kBackend | 'K') || key == (kBackend | 'R');
}

// The length refusal, out of the message path.
[[gnu::noinline, gnu::cold]] void refuseLength(PostgreSQLConnectionState& s, PostgreSQLMsgType key,
                                               const handlerType& h, std::span<const uint8_t> payload) {
  setCorrupted(s, secretBearing(key) ? std::span<const uint8_t>() : std::span<const uint8_t>(payload),
               "invalid payload len for [" + std::string(h.name) + "], expected " + std::to_string(h.minArgLen) + ".." +
                   std::to_string(h.maxArgLen) + " and is " + std::to_string(payload.size()));
}

// After a Terminate nothing more of the request stream is decoded.
[[gnu::noinline, gnu::cold]] void endAfterTerminate(PostgreSQLConnectionState& s) {
  if (s.pending.empty()) {
    s.clearConnection();
  } else {
    // The server answers what was sent before the Terminate first: the connection is cleared
    // when it closes.
    s.state = ST_REQ_PROCESSED;
    s.clientTerminated = true;
    s.startingOffset.Reset();
    s.requestInMessage = false;
  }
}

// The state after a run that decoded every buffered byte of its direction.
PostgreSQLTransactionState processedState(PostgreSQLTransactionState s) {
  switch (s) {
    case ST_REQ_PROCESSING: return ST_REQ_PROCESSED;
    case ST_RESP_PROCESSING: return ST_RESP_PROCESSED;
    default: return s;
  }
}

}  // namespace

namespace internal {

// A message body as GetMsg hands it over: a view into the packet that holds it whole, or into
// the copy when it spans packets.
struct MsgBody {
  std::span<const uint8_t> view;
  std::vector<uint8_t>& copy;
  void clear() { view = {}; }
};

// Big buffers are not kept for the next message.
constexpr size_t kKeepBufferBytes = 64 * 1024;

// The copies of bodies that span packets, one buffer per decoding task.
std::vector<uint8_t>& bodyCopy() {
  thread_local std::vector<uint8_t> buf;
  return buf;
}

// Adapts a stream reader for GetMsg and counts the readable bytes once per run instead of walking
// the packets for every message.
class MsgReader {
 public:
  using Pos = std::pair<Offset, uint64_t>;
  explicit MsgReader(TcpReader& r) : r_(r), remaining_(r.RemainingBytes()) {}
  uint64_t Remaining() const { return remaining_; }
  bool ReadByte(uint8_t& b) {
    if (remaining_ == 0) return false;
    const auto v = r_.ReadByte();
    if (!v) return false;
    b = *v;
    --remaining_;
    return true;
  }
  bool Read(std::span<uint8_t> out) {
    if (out.size() > remaining_ || r_.Read(out).eof) return false;
    remaining_ -= out.size();
    return true;
  }
  // A body inside the current packet is not copied: the view points into the packet.
  bool ReadInto(MsgBody& out, size_t n) {
    if (n > remaining_) return false;
    if (const uint8_t* at = r_.Contiguous(n)) {
      out.view = std::span<const uint8_t>(at, n);
      r_.SkipContiguous(n);
    } else if (!ReadCopy(out, n)) {
      return false;
    }
    remaining_ -= n;
    return true;
  }
  // The next n bytes into the body's copy.
  bool ReadCopy(MsgBody& out, size_t n) {
    out.copy.resize(n);
    if (n > 0 && r_.Read(out.copy).eof) return false;
    out.view = out.copy;
    return true;
  }
  bool Skip(uint64_t n) {
    if (n > remaining_ || r_.Seek(static_cast<int64_t>(n), 1).eof) return false;
    remaining_ -= n;
    return true;
  }
  // A typed message lying whole in the current packet, taken straight from it: what GetMsg gives
  // for it. False, position unchanged, for any other (GetMsg decides those).
  bool NextInPacket(uint8_t& type, MsgBody& out) {
    const std::span<const uint8_t> rest = r_.RestOfPacket();
    if (rest.size() < 5 || rest[0] == 0) return false;
    const uint8_t* at = rest.data();
    const uint32_t len = platform::wire::Be32At(at + 1);
    if (len < 4 || len > kMaxTypedLength || uint64_t(len) + 1 > remaining_ || size_t(len) + 1 > rest.size())
      return false;
    type = at[0];
    out.view = std::span<const uint8_t>(at + 5, len - 4);
    r_.SkipContiguous(size_t(len) + 1);
    remaining_ -= uint64_t(len) + 1;
    return true;
  }
  // The readable bytes of the current packet from the position, and the step past n of them.
  std::span<const uint8_t> RestOfPacket() const { return r_.RestOfPacket(); }
  void Advance(size_t n) {
    r_.SkipContiguous(n);
    remaining_ -= n;
  }
  Pos Save() const { return {r_.Save(), remaining_}; }
  void Load(const Pos& p) {
    r_.Load(p.first);
    remaining_ = p.second;
  }

 private:
  TcpReader& r_;
  uint64_t remaining_;
};

// A simple query longer than this is decoded from its head as soon as the head is readable and the
// rest skipped by its length: the stream may never hold it whole (StreamLengthLimit packets), and
// the digest and the text limit need no more than the head.
inline constexpr uint32_t kLongQueryHead = 256 * 1024;

// The head of such a query as a message of its own (its text cut, zero-terminated) and the bytes
// left to skip; false, position unchanged, for any other message.
bool longQueryHead(MsgReader& mr, uint8_t& type, MsgBody& body, uint64_t& skip) {
  const auto start = mr.Save();
  uint8_t hdr[5];
  if (!mr.Read(std::span<uint8_t>(hdr, 5))) return false;
  platform::wire::Cursor header(hdr);
  uint8_t key = 0;
  uint32_t len = 0;
  if (!header.U8(key) || !header.Be32(len) || key != 'Q' || len > kMaxTypedLength || len < 4 ||
      len - 4 <= kLongQueryHead || mr.Remaining() < kLongQueryHead || !mr.ReadInto(body, kLongQueryHead)) {
    mr.Load(start);
    return false;
  }
  if (body.view.data() != body.copy.data()) body.copy.assign(body.view.begin(), body.view.end());
  body.copy.push_back(0);
  body.view = body.copy;
  skip = len - 4 - kLongQueryHead;
  type = 'Q';
  return true;
}

// Sends the events of a handler call when it returns, whichever way it does.
struct FlushAtEnd {
  PostgreSQLConnectionState& s;
  ~FlushAtEnd() { s.flushEvents(); }
};

}  // namespace internal

DecoderResponse PostgreSQLConnectionState::OnRequest(Time ts, TcpReader* reader) {
  internal::FlushAtEnd flush{*this};
  if (reader == nullptr) {
    startingOffset.Reset();
    skipRequestBytes = 0;
    if (!pending.empty()) PG_DEBUGF("{%s} OnRequest EOF pendCnt=%d", origin, pending.size());
    // The bytes left undecoded were dropped: what comes next may begin inside a message.
    if (state != ST_INIT && !requestLost && !clientTerminated) {
      lostMessageBoundary(true, requestInMessage ? "request bytes dropped inside a message" : "request bytes dropped");
    }
    requestInMessage = false;
    return DecoderConsumed;
  }
  if (origin.empty()) setOrigin(reader->GetOrigin());
  // Read once: the run is decoded as debug lines were when it began.
  const bool debug = logx::DebugOn();
  if (state == ST_INIT) {
    connectionTs = ts;
    if (debug) [[unlikely]]
      PG_DEBUGF("{%s} OnRequest state %d %s", origin, int(state), stateName(state));
    state = ST_RESET;
  } else if (debug) [[unlikely]] {
    PG_DEBUGF("{%s} OnRequest state %d %s ofs=%v", origin, int(state), stateName(state), offsetText(startingOffset));
  }
  switch (state) {
    case ST_RESET:
      ++onRequestCount;
      onRequestStartTs = ts;
      break;
    case ST_CORRUPTED:
      // Not decoded, taken all the same: they are no unfinished message.
      startingOffset.Reset();
      reader->Clear();
      return DecoderConsumed;
    case ST_ENCRYPTED: startingOffset.Reset(); return DecoderStop;
    default: break;
  }
  if (requestLost || clientTerminated) {
    startingOffset.Reset();
    reader->Clear();
    return DecoderConsumed;
  }
  if (requestInMessage) {
    reader->Load(startingOffset);
    if (!reader->PositionValid()) {
      lostMessageBoundary(true, "saved request position outside the buffered packets");
      return DecoderConsumed;
    }
  }
  state = ST_REQ_PROCESSING;
  onRequestFinishTs = ts;
  onResponseFinishTs = ts;
  return processLoop(*reader, 0, debug);
}

DecoderResponse PostgreSQLConnectionState::OnResponse(Time ts, TcpReader* reader) {
  internal::FlushAtEnd flush{*this};
  // Read once: the run is decoded as debug lines were when it began.
  const bool debug = logx::DebugOn();
  if (debug) [[unlikely]]
    PG_DEBUGF("{%s} OnResponse state %d %s ofs=%v", origin, int(state), stateName(state),
              offsetText(responseStartingOffset));
  if (reader != nullptr) {
    switch (state) {
      case ST_REQ_PROCESSED:
      case ST_REQ_PROCESSING:
      case ST_RESET:
        // The first answer since the client spoke.
        ++onResponseCount;
        onResponseStartTs = ts;
        [[fallthrough]];
      case ST_RESP_PROCESSING:
      case ST_RESP_PROCESSED:
        if (responseLost) {
          responseStartingOffset.Reset();
          reader->Clear();
          return DecoderConsumed;
        }
        state = ST_RESP_PROCESSING;
        onResponseFinishTs = ts;
        ++responseRuns;
        completionFloorTs = lastCompletionTs;
        if (responseInMessage) {
          reader->Load(responseStartingOffset);
          if (!reader->PositionValid()) {
            lostMessageBoundary(false, "saved response position outside the buffered packets");
            return DecoderConsumed;
          }
        }
        return processLoop(*reader, kBackend, debug);
      default:
        // Nothing was asked (a connection joined inside its answer), or decoding has stopped.
        responseStartingOffset.Reset();
        responseInMessage = false;
        reader->Clear();
        return DecoderConsumed;
    }
  }
  // The bytes left undecoded were dropped: the pending commands cannot get their answers matched.
  onResponseFinishTs = Time{};
  responseStartingOffset.Reset();
  if (state != ST_INIT && !responseLost) {
    lostMessageBoundary(false,
                        responseInMessage ? "response bytes dropped inside a message" : "response bytes dropped");
  }
  responseInMessage = false;
  return DecoderConsumed;
}

void PostgreSQLConnectionState::flushPendingTruncated() {
  if (pending.empty()) return;
  PG_DEBUGF("{%s} OnResponse EOF pendCnt=%d", origin, pending.size());
  uint64_t flushed = 0;
  while (!pending.empty()) {
    const size_t before = pending.size();
    runningCommand* first = pending.front();
    if (queryState* q = first->query()) {
      PG_DEBUGF("{%s} calling onTruncate", origin);
      q->onTruncate(*this);
      ++flushed;
    } else {
      PG_DEBUGF("{%s} discarding", origin);
    }
    onResponseStartTs = Time{};
    if (pending.size() == before) removeFirstPending();
  }
  discardPendingAndSetSimpleProtocol();
  noteLoss(*this, Loss::TruncatedResponse, flushed, "pending commands reported without their answer");
}

namespace {

// The typed messages lying whole in rest, from its start, through the handler table while the
// stream goes on (not terminated, corrupted or encrypted by one). Where it stopped. Only client
// messages wait for a Sync, and only while the server skips to one (kGated): no client message
// starts the skipping, so a run that begins without it never asks.
template <bool kRequest, bool kGated = kRequest>
[[gnu::always_inline]] inline const uint8_t* takeWholeMessages(PostgreSQLConnectionState& s,
                                                               std::span<const uint8_t> rest) {
  const uint8_t* p = rest.data();
  size_t avail = rest.size();
  const internal::MessageSlot* slots = internal::messageSlots.data() + (kRequest ? 0 : kBackend);
  // The direction's slots as a base address of their own: a slot is then one shift and one add
  // from its type byte, instead of the key being made and scaled for every message.
  asm("" : "+r"(slots));
  while (avail >= 5) {
    const uint8_t type = p[0];
    const uint32_t len = platform::wire::Be32At(p + 1);
    if (len >= avail) break;
    const internal::MessageSlot& slot = slots[type];
    const std::span<const uint8_t> payload(p + 5, len - 4);
    const bool takes = slot.Takes(len);
    // Not a typed message the framing accepts (lengths below 4 wrap past the bound): the general
    // steps decide.
    if (!takes && (type == 0 || len - 4 > kMaxTypedLength - 4)) [[unlikely]]
      break;
    p += size_t(len) + 1;
    avail -= size_t(len) + 1;
    if (!takes) [[unlikely]] {
      const auto key = PostgreSQLMsgType(type + (kRequest ? 0 : kBackend));
      refuseLength(s, key, *messageHandler(key), payload);
    } else if (!(kGated && s.skipUntilSync && slot.syncGated)) {
      slot.handler(s, payload);
    }
    if (s.state >= ST_TERMINATED) [[unlikely]]
      break;
  }
  return p;
}

// The general steps' copy, for either direction.
[[gnu::noinline]] const uint8_t* takeWholeMessages(PostgreSQLConnectionState& s, std::span<const uint8_t> rest,
                                                   PostgreSQLMsgType keyOffset) {
  return keyOffset == 0 ? takeWholeMessages<true>(s, rest) : takeWholeMessages<false>(s, rest);
}

// The client's messages of the tight loop.
[[gnu::always_inline]] inline const uint8_t* takeWholeRequests(PostgreSQLConnectionState& s,
                                                               std::span<const uint8_t> rest) {
  return s.skipUntilSync ? takeWholeMessages<true, true>(s, rest) : takeWholeMessages<true, false>(s, rest);
}

// What takeWholeMessages adds to a run's count of messages for the bytes it took, [from, to):
// every message but one that stopped the stream. Counted again from the headers, only where a
// debug line or the general steps need it.
int wholeMessagesCounted(const PostgreSQLConnectionState& s, const uint8_t* from, const uint8_t* to) {
  int n = 0;
  for (const uint8_t* p = from; p < to; p += size_t(platform::wire::Be32At(p + 1)) + 1) ++n;
  return n > 0 && s.state >= ST_TERMINATED ? n - 1 : n;
}

// The direction's name in debug lines.
std::string_view directionName(bool request) { return request ? "Request" : "Response"; }

// The debug line of a run that decoded every buffered byte of its direction.
[[gnu::cold, gnu::noinline]] void logConsumed(const PostgreSQLConnectionState& s, bool request, int messages) {
  PG_DEBUGF("{%s} %s consumed packets containing %d msg", s.origin, directionName(request), messages);
}

}  // namespace

DecoderResponse PostgreSQLConnectionState::processLoop(TcpReader& reader, PostgreSQLMsgType keyOffset, bool debug) {
  const bool request = keyOffset == 0;
  // The usual run: without debug lines, on a plain connection with nothing to skip, every byte
  // buffered lies in the packet at the position, and the typed messages there are taken in the
  // tight loop. The general steps take whatever it leaves.
  if ((request && skipRequestBytes > 0) || ssl < SSL_PLAIN || debug) [[unlikely]]
    return processRun(reader, keyOffset, 0, false, !debug);
  const std::span<const uint8_t> rest = reader.RestOfPacket();
  const uint64_t remaining = reader.RemainingBytes();
  const uint8_t* p = request ? takeWholeRequests(*this, rest) : takeWholeMessages<false>(*this, rest);
  const size_t used = size_t(p - rest.data());
  if (used != remaining || state >= ST_TERMINATED) [[unlikely]] {
    reader.SkipContiguous(used);
    return processRun(reader, keyOffset, wholeMessagesCounted(*this, rest.data(), p), true, true);
  }
  if (logx::DebugOn()) [[unlikely]]
    logConsumed(*this, request, wholeMessagesCounted(*this, rest.data(), p));
  // The run was set processing, and a handler sets no other state than those that end the loop.
  state = request ? ST_REQ_PROCESSED : ST_RESP_PROCESSED;
  (request ? startingOffset : responseStartingOffset).Reset();
  (request ? requestInMessage : responseInMessage) = false;
  // Every byte was taken: the stream is emptied here, as the sniffer's later offers of a stream
  // tell what a handler took by what it left (the reader's position needs no step first).
  reader.Clear();
  return DecoderConsumed;
}

DecoderResponse PostgreSQLConnectionState::processRun(TcpReader& reader, PostgreSQLMsgType keyOffset, int index,
                                                      bool afterTight, bool quiet) {
  const bool request = keyOffset == 0;
  const std::string_view direction = directionName(request);
  Offset& resume = request ? startingOffset : responseStartingOffset;
  bool& inMessage = request ? requestInMessage : responseInMessage;
  if (!afterTight && request && skipRequestBytes > 0) {
    const uint64_t n = std::min<uint64_t>(skipRequestBytes, reader.RemainingBytes());
    reader.Seek(static_cast<int64_t>(n), 1);
    skipRequestBytes -= n;
    if (skipRequestBytes > 0) {
      resume.Reset();
      inMessage = false;
      reader.Clear();
      return DecoderConsumed;
    }
  }
  internal::MsgReader mr(reader);
  int runCount = 0;
  // Without debug lines (quiet: as the run began), on a plain connection, the typed messages that
  // lie whole in the current packet are taken in the tight loop: every other message, and anything
  // after a handler stopped or corrupted the stream, goes through the general steps below. That
  // loop keeps no count of row messages: only debug lines tell it, and they were off when the run
  // began.
  //
  // Whether decoding goes on after a message: not after a Terminate, nor in a corrupted stream.
  auto onwards = [&](bool terminated) {
    if (terminated) {
      // Nothing after a Terminate is decoded.
      reader.Clear();
      return false;
    }
    if (state == ST_CORRUPTED) {
      resume.Reset();
      inMessage = false;
      return false;
    }
    ++index;
    return true;
  };
  // The tight loop has just taken the messages of the packet (the run's first one).
  bool tightDone = afterTight;
  while (tightDone || mr.Remaining() > 0) {
    if (tightDone || (quiet && ssl >= SSL_PLAIN)) {
      if (!tightDone) {
        const std::span<const uint8_t> rest = mr.RestOfPacket();
        const uint8_t* p = takeWholeMessages(*this, rest, keyOffset);
        index += wholeMessagesCounted(*this, rest.data(), p);
        mr.Advance(size_t(p - rest.data()));
      }
      tightDone = false;
      if (state >= ST_TERMINATED) [[unlikely]] {
        const bool terminated = state == ST_TERMINATED;
        if (terminated) endAfterTerminate(*this);
        if (!onwards(terminated)) return DecoderConsumed;
      }
      if (mr.Remaining() == 0) break;
    }
    std::vector<uint8_t>& copy = internal::bodyCopy();
    internal::MsgBody body{{}, copy};
    bool go_on = true;
    FrameFlags flags;
    flags.encryption_answer = !request && ssl == SSL_REQUESTED;
    flags.tls_record = ssl < SSL_PLAIN;
    uint8_t type = 0;
    FrameStatus st =
        !flags.tls_record && mr.NextInPacket(type, body) ? FrameStatus::kMessage : GetMsg(mr, flags, type, body);
    if (st == FrameStatus::kNeedMore && request && internal::longQueryHead(mr, type, body, skipRequestBytes)) {
      PG_DEBUGF("{%s} %s[%d] long query: head decoded, %d bytes skipped", origin, direction, index, skipRequestBytes);
      st = FrameStatus::kMessage;
    }
    if (st == FrameStatus::kNeedMore) {
      resume = reader.TrimAndSave();
      inMessage = true;
      if (runCount != 0) {
        PG_DEBUGF("{%s} %s[%d] EOF after %d DataRow/CopyData. Ofs=%v", origin, direction, index, runCount,
                  offsetText(resume));
      } else {
        PG_DEBUGF("{%s} %s[%d] EOF. Ofs=%v", origin, direction, index, offsetText(resume));
      }
      return DecoderNeedMore;
    }
    if (st == FrameStatus::kBadLength) {
      PG_DEBUGF("{%s} %s[%d] ST_CORRUPTED due to err [%s]", origin, direction, index, kInvalidLengthText);
      lostMessageBoundary(request, kInvalidLengthText);
      reader.Clear();
      return DecoderConsumed;
    }
    if (st == FrameStatus::kSslAnswer) {
      if (type == 'S' || type == 'G') {
        state = ST_ENCRYPTED;
        ssl = SSL_ENCRYPTED;
        resume.Reset();
        inMessage = false;
        return DecoderStop;
      }
      ssl = SSL_PLAIN;
    } else {
      go_on = dispatch(PostgreSQLMsgType(type + keyOffset), type, body.view, direction, index, runCount);
      if (copy.capacity() > internal::kKeepBufferBytes) std::vector<uint8_t>().swap(copy);
    }
    if (!onwards(!go_on)) return DecoderConsumed;
    if (request && skipRequestBytes > 0) {
      const uint64_t n = std::min<uint64_t>(skipRequestBytes, mr.Remaining());
      mr.Skip(n);
      skipRequestBytes -= n;
    }
  }
  if (logx::DebugOn()) [[unlikely]]
    logConsumed(*this, request, index);
  state = processedState(state);
  resume.Reset();
  inMessage = false;
  reader.Clear();
  return DecoderConsumed;
}

std::string_view stateName(uint8_t s) {
  static constexpr std::string_view kNames[] = {"ST_INIT",          "ST_RESET",           "ST_REQ_PROCESSING",
                                                "ST_REQ_PROCESSED", "ST_RESP_PROCESSING", "ST_RESP_PROCESSED",
                                                "ST_TERMINATED",    "ST_CORRUPTED",       "ST_ENCRYPTED"};
  return s < std::size(kNames) ? kNames[s] : std::string_view();
}

void PostgreSQLConnectionState::logPendingChange(std::string_view direction, int index, size_t lenBefore,
                                                 PostgreSQLMsgType lastBefore) {
  const size_t lenAfter = pending.size();
  if (lenBefore == 0 && lenAfter > 0) {
    PG_DEBUGF("{%s} %s[%d] pending changed from nil to [%s] cnt=%d", origin, direction, index,
              msgName(pending.front()->command), lenAfter);
  } else if (lenBefore > 0 && lenAfter == 0) {
    PG_DEBUGF("{%s} %s[%d] pending changed from [%s] cnt=%d to nil", origin, direction, index, msgName(lastBefore),
              lenBefore);
  } else if (lenAfter > lenBefore) {
    PG_DEBUGF("{%s} %s[%d] added new pending [%s] cnt=%d", origin, direction, index, msgName(pending.back()->command),
              lenAfter);
  } else if (lenAfter < lenBefore) {
    PG_DEBUGF("{%s} %s[%d] lost %d pendings cnt=%d", origin, direction, index, lenBefore - lenAfter, lenAfter);
  } else if (lenAfter == 1 && lenBefore == 1 && pending.front()->command != lastBefore) {
    PG_DEBUGF("{%s} %s[%d] pending changed from [%s] to [%s]", origin, direction, index, msgName(lastBefore),
              msgName(pending.front()->command));
  }
}

bool PostgreSQLConnectionState::dispatch(PostgreSQLMsgType key, uint8_t type, std::span<const uint8_t> payload,
                                         std::string_view direction, int index, int& runCount) {
  const handlerType* h = messageHandler(key);
  if (h == nullptr) {
    if (std::isalnum(type)) {
      PG_DEBUGF("{%s} %s[%d] : UNHANDLED msgType=%c payloadLen=%d", origin, direction, index, char(type),
                payload.size());
    }
    return true;
  }
  if (!h->LengthOK(payload.size())) [[unlikely]] {
    refuseLength(*this, key, *h, payload);
    return true;
  }
  const bool debug = logx::DebugOn();
  if (internal::messageSlots[key].row) {
    if (runCount == 0) PG_DEBUGF("{%s} %s[%d] handling msg [%s]", origin, direction, index, h->name);
    ++runCount;
  } else {
    if (debug) {
      if (runCount > 1) PG_DEBUGF("{%s} %s[%d] got %d DataRow/CopyData msg", origin, direction, index, runCount);
      PG_DEBUGF("{%s} %s[%d] handling msg [%s]", origin, direction, index, h->name);
    }
    runCount = 0;
  }
  const size_t lenBefore = debug ? pending.size() : 0;
  const PostgreSQLMsgType lastBefore = debug && !pending.empty() ? pending.back()->command : 0;
  // A message of one query protocol changes nothing of what is pending: the server answers the
  // commands in the order they came, a simple Query behind extended ones included.
  if (skipUntilSync && key < kBackend && key != 'S' && key != 'X') {
    // The server ignores the client's messages until its Sync: no statement, portal or command
    // comes of them.
    PG_DEBUGF("{%s} %s[%d] skipped until Sync [%s]", origin, direction, index, h->name);
  } else if (h->handler != nullptr) {
    h->handler(*this, payload);
  }
  if (debug) [[unlikely]]
    logPendingChange(direction, index, lenBefore, lastBefore);
  if (state == ST_TERMINATED) {
    endAfterTerminate(*this);
    return false;
  }
  return true;
}

void PostgreSQLConnectionState::lostMessageBoundary(bool request, std::string_view why) {
  PG_DEBUGF("{%s} %s stream lost: %s", origin, request ? "request" : "response", why);
  if (request) {
    // The commands already queued still get their answers; what the client sent from here on is
    // skipped until the next reset.
    startingOffset.Reset();
    requestInMessage = false;
    requestLost = true;
    skipRequestBytes = 0;
    noteLoss(*this, Loss::LostBoundaryRequest, 1, why);
    return;
  }
  responseStartingOffset.Reset();
  responseInMessage = false;
  responseLost = true;
  noteLoss(*this, Loss::LostBoundaryResponse, 1, why);
  flushPendingTruncated();
}

void PostgreSQLConnectionState::OnClear() {
  internal::FlushAtEnd flush{*this};
  PG_DEBUGF("{%s} OnClear state %d %s", origin, int(state), stateName(state));
  clearConnection();
}

std::shared_ptr<const Decoder> NewDecoder(DecoderSettings settings, std::shared_ptr<const DecoderRuntime> runtime) {
  if (!runtime) {
    // Never destroyed, as events read it: none outlives it.
    static const DecoderRuntime* const fixed = new DecoderRuntime();
    runtime = std::shared_ptr<const DecoderRuntime>(std::shared_ptr<const DecoderRuntime>(), fixed);
  }
  auto digest = settings.digest ? settings.digest : core::digest::pgsql::Installed().shared();
  // OpenSSL sets MD5 up on its first use, some five million instructions: pay that here rather than
  // on the capture thread's first statement.
  (void)core::ident::IDFromBytes({});
  static std::atomic<uint64_t> made{0};
  return std::make_shared<const Decoder>(Decoder{std::move(settings), std::move(runtime),
                                                 core::digest::pgsql::Digester(std::move(digest)),
                                                 made.fetch_add(1, std::memory_order_relaxed) + 1});
}

void PostgreSQLConnectionState::setDecoder(std::shared_ptr<const Decoder> d) {
  prepStmts.setMaxStatements(d->settings.maxPrepStmts);
  decoder = std::move(d);
}

tcp::sniffer::TcpConnectionHandlerFactory NewConnectionHandlerFactory(EventSinkPtr sink,
                                                                      std::shared_ptr<const Decoder> decoder) {
  return
      [sink = std::move(sink), decoder = std::move(decoder)]() -> std::shared_ptr<tcp::sniffer::TcpConnectionHandler> {
        auto s = std::make_shared<PostgreSQLConnectionState>();
        s->Events = sink;
        s->setDecoder(decoder);
        s->OnClear();
        return s;
      };
}

tcp::sniffer::TcpConnectionHandlerFactory NewConnectionHandlerFactory(EventChan events,
                                                                      std::shared_ptr<const Decoder> decoder) {
  return NewConnectionHandlerFactory(events ? std::make_shared<ChannelSink>(std::move(events)) : EventSinkPtr(),
                                     std::move(decoder));
}

void PostgreSQLConnectionState::OnReset() {
  PG_DEBUGF("{%s} OnReset state %d %s", origin, int(state), stateName(state));
  // Every handler call ends with its events sent, and only the commands of a lost response stream
  // make events here.
  if (responseLost) [[unlikely]] {
    internal::FlushAtEnd flush{*this};
    resetConnection();
    return;
  }
  resetConnection();
}

void PostgreSQLConnectionState::resetConnection() {
  startingOffset.Reset();
  responseStartingOffset.Reset();
  requestInMessage = responseInMessage = false;
  // Both directions rest at message boundaries: decoding resumes after a loss.
  if (state == ST_CORRUPTED) noteLoss(*this, Loss::ResyncCorrupted, 1, "resynchronised");
  if (requestLost) noteLoss(*this, Loss::ResyncRequest, 1, "resynchronised");
  if (responseLost) {
    noteLoss(*this, Loss::ResyncResponse, 1, "resynchronised");
    // Queued while the answers were not decoded: theirs are gone with them.
    flushPendingTruncated();
  }
  requestLost = responseLost = false;
  onRequestCount = 0;
  onResponseCount = 0;
  ++resetCount;
  // The system's coarse clock read directly: every exchange comes by here, and these stamps are
  // overwritten by the next run's capture times before an event reads them (but for the rare
  // fallback end of a duration whose answers were lost).
  const Time now = clock ? clock->Now() : platform::clock::SystemNowCoarse();
  resetTs = onRequestStartTs = onRequestFinishTs = onResponseStartTs = onResponseFinishTs = now;
  if (state != ST_ENCRYPTED) state = origin.empty() ? ST_INIT : ST_RESET;
}

std::atomic<uint64_t> unansweredCommands{0};

void PostgreSQLConnectionState::clearConnection() {
  if (!pending.empty() && onResponseCount == 0) {
    // The connection ends (or starts over) with no answer to these commands since they were sent:
    // nothing says they ran.
    unansweredCommands.fetch_add(pending.size(), std::memory_order_relaxed);
    noteLoss(*this, Loss::DiscardedUnanswered, pending.size(), "commands without an answer at the end");
    discardPendingAndSetSimpleProtocol();
  }
  if (!pending.empty()) {
    // A simple command at the head may have had part of its answer: it is reported with it. What
    // waits behind it had none.
    const bool reported = pending.front()->command == 'Q' || pending.front()->command == 'F';
    size_t unanswered = 0;
    for (const auto& c : pending)
      if (c->command != kSyncMarker) ++unanswered;
    if (reported) --unanswered;
    noteLoss(*this, Loss::DiscardedUnanswered, unanswered, "commands without an answer at the end");
  }
  setPending_simple(nullptr);
  origin.clear();
  identity_ = clearedIdentity();
  connectionId = 0;
  connectionTs = Time{};
  prepStmts.clear();
  state = ST_INIT;
  ssl = SSL_UNKNOWN;
  skipUntilSync = false;
  skipRequestBytes = 0;
  // Starting over is no resynchronisation: nothing of the old connection is carried on.
  requestLost = responseLost = clientTerminated = false;
  lastCompletionTs = completionFloorTs = Time{};
  resetConnection();
  lossLogged = false;
}

}  // namespace zr::agents::proto::pgsql
