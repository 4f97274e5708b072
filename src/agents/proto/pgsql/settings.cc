/*
 * Process-wide decoder settings and a slow-query threshold held as a nanosecond count in a relaxed
 * atomic, so readers and the swapper need no lock; it starts at one second (1'000'000'000 ns), and
 * the swap returns the previous value.
 */
#include "agents/proto/pgsql/settings.h"

namespace zr::agents::proto::pgsql {

bool CaptureQueryText = true;
uint32_t QueryDigestFlags = 0;
std::atomic<uint32_t> DigestLevelFlags{0};
uint32_t MaxPrepStmts = 2000;
uint64_t TagWithConnIDLevel = 0;
uint64_t MaxExecutePayload = 4096;

namespace {
std::atomic<int64_t> slowQueryNs{1'000'000'000};
}  // namespace

void SetMaxPreparedStmts(uint32_t n) { MaxPrepStmts = n; }

platform::clock::Duration GetSlowQueryDuration() {
  return platform::clock::Duration(slowQueryNs.load(std::memory_order_relaxed));
}

void SetSlowQueryDuration(platform::clock::Duration d) { slowQueryNs.store(d.count(), std::memory_order_relaxed); }

platform::clock::Duration SwapSlowQueryDuration(platform::clock::Duration d) {
  return platform::clock::Duration(slowQueryNs.exchange(d.count(), std::memory_order_relaxed));
}

}  // namespace zr::agents::proto::pgsql
