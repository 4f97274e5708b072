#pragma once
// What the decoder reads of the configuration (made once by the configuration step and handed to
// the handler factory) and what changes while the agent runs (one object shared by the decoders
// and whoever changes it).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "core/digest/pgsql/pgsql.h"
#include "core/digest/settings.h"
#include "platform/clock/clock.h"

namespace zr::agents::proto::pgsql {

inline constexpr platform::clock::Duration kDefaultSlowQuery = std::chrono::seconds(1);

struct DecoderSettings {
  // Statement texts are kept for sampling and the query log.
  bool captureQueryText = true;
  // Digester flag word for statements (the PostgreSQL dialect bit is added by the facade).
  uint32_t queryDigestFlags = 0;
  // Prepared statements tracked per connection before the least recently used one goes.
  uint32_t maxPrepStmts = 2000;
  // 0: no connection tag; 1: CID is the backend process id; other: the long CID form.
  uint64_t tagWithConnIDLevel = 0;
  // Accepted at start-up ("max-execute-payload"); limits nothing.
  uint64_t maxExecutePayload = 4096;
  // The slow-query threshold a run's runtime starts with (DecoderRuntime(slowQueryTime)), until
  // the server variables say otherwise.
  platform::clock::Duration slowQueryTime = kDefaultSlowQuery;
  // The digester's settings; none: those installed for tools and tests (core/digest/pgsql).
  std::shared_ptr<const core::digest::Settings> digest;
};

// The values changed at run time while decoders read them: the server-variable reader swaps the
// slow-query threshold, the digest level sets its flags. Events read the threshold when asked, so
// the runtime must outlive every event its decoders made (the driver's lives to the process end).
class DecoderRuntime {
 public:
  explicit DecoderRuntime(platform::clock::Duration slowQuery = kDefaultSlowQuery,
                          std::shared_ptr<core::digest::TagLists> tags = nullptr)
      : tagLists(tags ? std::move(tags) : std::make_shared<core::digest::TagLists>()),
        slowQueryNs_(slowQuery.count()) {}
  DecoderRuntime(const DecoderRuntime&) = delete;
  DecoderRuntime& operator=(const DecoderRuntime&) = delete;

  // Flags the digest level adds; every later statement gets them.
  uint32_t DigestLevelFlags() const { return digestLevelFlags_.load(std::memory_order_relaxed); }
  void SetDigestLevelFlags(uint32_t f) { digestLevelFlags_.store(f, std::memory_order_relaxed); }

  // An event is slow when its duration is strictly above this threshold.
  platform::clock::Duration SlowQueryDuration() const {
    return platform::clock::Duration(slowQueryNs_.load(std::memory_order_relaxed));
  }
  void SetSlowQueryDuration(platform::clock::Duration d) { slowQueryNs_.store(d.count(), std::memory_order_relaxed); }
  // Stores d and returns the previous threshold.
  platform::clock::Duration SwapSlowQueryDuration(platform::clock::Duration d) {
    return platform::clock::Duration(slowQueryNs_.exchange(d.count(), std::memory_order_relaxed));
  }

  // The digester's tag lists, the same object its settings hold: the metrics loop denies tags in
  // them while statements are digested.
  const std::shared_ptr<core::digest::TagLists> tagLists;

 private:
  std::atomic<uint32_t> digestLevelFlags_{0};
  std::atomic<int64_t> slowQueryNs_;
};

// What the handlers of one factory read: the settings and the shared run-time values (never null).
struct Decoder {
  DecoderSettings settings;
  std::shared_ptr<const DecoderRuntime> runtime;
  core::digest::pgsql::Digester digester;
  // Unique to each decoder made: a task's digest cache tells its digester's results from another's.
  uint64_t id = 0;

  uint32_t StatementDigestFlags() const { return settings.queryDigestFlags | runtime->DigestLevelFlags(); }
};

}  // namespace zr::agents::proto::pgsql
