#pragma once
// Process-wide settings of the decoder. The entry point sets them once during start-up, before
// the first connection is decoded; afterwards they are only read. SlowQueryDuration and
// DigestLevelFlags are the exceptions: the server-variable reader swaps the first and the digest
// level sets the second at run time while decoders read them.
#include <atomic>
#include <cstdint>

#include "platform/clock/clock.h"

namespace zr::agents::proto::pgsql {

// Statement texts are kept for sampling and the query log.
extern bool CaptureQueryText;
// Digester flag word for statements (the PostgreSQL dialect bit is added by the facade).
extern uint32_t QueryDigestFlags;
// Flags the digest level adds at run time; every later statement gets them.
extern std::atomic<uint32_t> DigestLevelFlags;
inline uint32_t StatementDigestFlags() { return QueryDigestFlags | DigestLevelFlags.load(std::memory_order_relaxed); }
// Prepared statements tracked per connection before the least recently used one goes.
extern uint32_t MaxPrepStmts;
void SetMaxPreparedStmts(uint32_t n);
// 0: no connection tag; 1: CID is the backend process id; other: the long CID form.
extern uint64_t TagWithConnIDLevel;
// Accepted at start-up ("max-execute-payload"); limits nothing.
extern uint64_t MaxExecutePayload;

// An event is slow when its duration is strictly above this threshold.
platform::clock::Duration GetSlowQueryDuration();
void SetSlowQueryDuration(platform::clock::Duration d);
// Stores d and returns the previous threshold.
platform::clock::Duration SwapSlowQueryDuration(platform::clock::Duration d);

}  // namespace zr::agents::proto::pgsql
