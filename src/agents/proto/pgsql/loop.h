/*
 * Drives the decoding of one connection's two byte streams. OnRequest and OnResponse use the
 * connection state to decide whether a run of captured bytes is decoded, dropped or stops the
 * decoder. They also restore the position saved when the previous run paused inside a message,
 * then hand the stream to processLoop. processLoop frames one message at a time through MsgReader
 * and GetMsg, answers the one-byte encryption reply itself and passes every other message to
 * dispatch, keyed by direction. startingOffset is the position shared between runs: it is saved at
 * a pause and reset when a run ends corrupted, encrypted or fully consumed.
 */
#pragma once
// The message loop: the sniffer's request and response runs, framed message by message and
// dispatched through the handler table. Included by state.h.
#include "agents/proto/pgsql/framing.h"
#include "agents/proto/pgsql/logging.h"
#include "agents/proto/pgsql/state.h"

namespace zr::agents::proto::pgsql {

namespace internal {

// Adapts a stream reader for GetMsg and counts the readable bytes once per run instead of walking
// the packets for every message.
template <class R>
class MsgReader {
 public:
  using Pos = std::pair<Offset, uint64_t>;
  // Counts the readable bytes once, at construction. The reads below only decrement the count, so
  // a frame longer than what is buffered is refused without walking the packets again.
  explicit MsgReader(R& r) : r_(r), remaining_(r.RemainingBytes()) {}
  uint64_t Remaining() const { return remaining_; }
  bool ReadByte(uint8_t& b) {
    if (remaining_ == 0 || !r_.ReadByte(b)) return false;
    --remaining_;
    return true;
  }
  bool Read(std::span<uint8_t> out) {
    if (out.size() > remaining_ || !r_.Read(out)) return false;
    remaining_ -= out.size();
    return true;
  }
  // Saves the count together with the position so that Load restores both. Restoring only the
  // position would leave remaining_ short by the bytes read since the save.
  Pos Save() const { return {r_.Save(), remaining_}; }
  void Load(const Pos& p) {
    r_.Load(p.first);
    remaining_ = p.second;
  }

 private:
  R& r_;
  uint64_t remaining_;
};

std::string offsetText(const Offset& o);

}  // namespace internal

// A null reader marks the end of the client's stream. Otherwise the state picks the action:
// ST_INIT and ST_RESET open a counted exchange, ST_REQ_PROCESSING resumes at the saved offset,
// ST_CORRUPTED drops the bytes and ST_ENCRYPTED stops. Every other state decodes the run as
// further requests.
template <class R>
DecoderResponse PostgreSQLConnectionState::OnRequest(Time ts, R* reader) {
  if (reader == nullptr) {
    startingOffset.Reset();
    if (!pending.empty()) PG_DEBUGF("{%s} OnRequest EOF pendCnt=%d", origin, pending.size());
    // Only a pause inside a message leaves this state set between runs. Ending here means the rest
    // of that message will never arrive, so the next bytes cannot be framed.
    if (state == ST_REQ_PROCESSING) lostMessageBoundary("request bytes dropped inside a message");
    return DecoderConsumed;
  }
  if (origin.empty()) origin = reader->GetOrigin();
  if (state == ST_INIT) {
    connectionTs = ts;
    PG_DEBUGF("{%s} OnRequest state %d %s", origin, int(state), stateName(state));
    // Passing through ST_RESET makes the switch below count the first run like any new exchange.
    state = ST_RESET;
  } else {
    PG_DEBUGF("{%s} OnRequest state %d %s ofs=%v", origin, int(state), stateName(state),
              internal::offsetText(startingOffset));
  }
  switch (state) {
    case ST_RESET:
      ++onRequestCount;
      onRequestStartTs = ts;
      break;
    case ST_REQ_PROCESSING:
      // Resumes at the start of the message that was incomplete when the last run paused, as saved
      // by TrimAndSave.
      reader->Load(startingOffset);
      if (!reader->PositionValid()) {
        lostMessageBoundary("saved request position outside the buffered packets");
        return DecoderConsumed;
      }
      break;
    case ST_CORRUPTED:
      startingOffset.Reset();
      return DecoderConsumed;
    case ST_ENCRYPTED:
      startingOffset.Reset();
      return DecoderStop;
    default:
      break;
  }
  state = ST_REQ_PROCESSING;
  onRequestFinishTs = ts;
  onResponseFinishTs = ts;
  return processLoop(*reader, "Request", 0);
}

template <class R>
DecoderResponse PostgreSQLConnectionState::OnResponse(Time ts, R* reader) {
  PG_DEBUGF("{%s} OnResponse state %d %s ofs=%v", origin, int(state), stateName(state),
            internal::offsetText(startingOffset));
  if (reader != nullptr) {
    switch (state) {
      // This is the first response run after a request run, so it is counted and its start is
      // stamped. Later runs only move the finish time.
      case ST_REQ_PROCESSED:
        ++onResponseCount;
        onResponseStartTs = ts;
        [[fallthrough]];
      case ST_RESP_PROCESSING:
      case ST_RESP_PROCESSED:
        state = ST_RESP_PROCESSING;
        onResponseFinishTs = ts;
        reader->Load(startingOffset);
        if (!reader->PositionValid()) {
          lostMessageBoundary("saved response position outside the buffered packets");
          return DecoderConsumed;
        }
        // kBackend shifts the type byte into the server's half of the handler table, since one
        // letter names different messages in each direction.
        return processLoop(*reader, "Response", kBackend);
      default:
        startingOffset.Reset();
        return DecoderConsumed;
    }
  }
  onResponseFinishTs = Time{};
  startingOffset.Reset();
  if (!pending.empty()) {
    PG_DEBUGF("{%s} OnResponse EOF pendCnt=%d", origin, pending.size());
    // onTruncate may remove one or more commands itself. removeFirstPending runs only when the
    // queue did not shrink, so every pass removes at least one entry and the loop ends.
    while (!pending.empty()) {
      const size_t before = pending.size();
      CommandPtr first = pending.front();
      if (queryState* q = first->query()) {
        PG_DEBUGF("{%s} calling onTruncate", origin);
        q->onTruncate(*this);
      } else {
        PG_DEBUGF("{%s} discarding", origin);
      }
      onResponseStartTs = Time{};
      if (pending.size() == before) removeFirstPending();
    }
    discardPendingAndSetSimpleProtocol();
  }
  if (state == ST_RESP_PROCESSING) lostMessageBoundary("response bytes dropped inside a message");
  return DecoderConsumed;
}

template <class R>
DecoderResponse PostgreSQLConnectionState::processLoop(R& reader, std::string_view direction,
                                                       PostgreSQLMsgType keyOffset) {
  internal::MsgReader<R> mr(reader);
  int index = 0;
  int runCount = 0;
  while (mr.Remaining() > 0) {
    FrameFlags flags;
    // The one-byte reply to an encryption request is expected only from the server and only while
    // that request is open. Elsewhere a lone 'N' starts an ordinary message.
    flags.encryption_answer = keyOffset == kBackend && ssl == SSL_REQUESTED;
    flags.tls_record = ssl < SSL_PLAIN;
    uint8_t type = 0;
    const FrameStatus st = GetMsg(mr, flags, type, msgBuf_);
    if (st == FrameStatus::kNeedMore) {
      startingOffset = reader.TrimAndSave();
      if (runCount != 0) {
        PG_DEBUGF("{%s} %s[%d] EOF after %d DataRow/CopyData. Ofs=%v", origin, direction, index, runCount,
                  internal::offsetText(startingOffset));
      } else {
        PG_DEBUGF("{%s} %s[%d] EOF. Ofs=%v", origin, direction, index, internal::offsetText(startingOffset));
      }
      return DecoderNeedMore;
    }
    if (st == FrameStatus::kBadLength) {
      PG_DEBUGF("{%s} %s[%d] ST_CORRUPTED due to err [%s]", origin, direction, index, kInvalidLengthText);
      state = ST_CORRUPTED;
    } else if (st == FrameStatus::kSslAnswer) {
      // 'S' or 'G' accepts encryption, and nothing after it can be decoded. Any other answer
      // leaves the connection plain and the loop goes on.
      if (type == 'S' || type == 'G') {
        state = ST_ENCRYPTED;
        ssl = SSL_ENCRYPTED;
        startingOffset.Reset();
        return DecoderStop;
      }
      ssl = SSL_PLAIN;
    } else if (!dispatch(PostgreSQLMsgType(type + keyOffset), type, msgBuf_, direction, index, runCount)) {
      return DecoderConsumed;
    }
    if (state == ST_CORRUPTED) {
      startingOffset.Reset();
      return DecoderConsumed;
    }
    ++index;
  }
  PG_DEBUGF("{%s} %s consumed packets containing %d msg", origin, direction, index);
  // ST_REQ_PROCESSING becomes ST_REQ_PROCESSED and ST_RESP_PROCESSING becomes ST_RESP_PROCESSED,
  // which relies on each PROCESSED constant directly following its PROCESSING one.
  state = PostgreSQLTransactionState(state + 1);
  startingOffset.Reset();
  reader.Clear();
  return DecoderConsumed;
}

}  // namespace zr::agents::proto::pgsql
