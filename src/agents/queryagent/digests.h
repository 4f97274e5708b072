#pragma once
// The digest queue: every distinct digest reaches the service once. The sampler offers new
// digests without ever blocking; the queue's upload task sends them in batches, one request per
// tick at most, growing the batch while the queue stays backed up and halving it after errors.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/proto/utils/u64lru/u64lru.h"
#include "api-client/client.h"
#include "api-client/records.h"
#include "api-client/services.h"
#include "core/polytick/polytick.h"
#include "platform/chan/chan.h"
#include "platform/clock/clock.h"
#include "platform/error.h"
#include "platform/sync/annotations.h"
#include "platform/sync/lock.h"
#include "platform/task/task.h"

namespace zr::agents::queryagent {

using QueryPtr = std::shared_ptr<api_client::Query>;

// The upload target: the API client's queries service in production.
using ApiClient = api_client::QueriesUploader;

// ApiClient over a client's PUT /queries.
inline std::shared_ptr<ApiClient> QueriesAPI(api_client::Client* client) { return api_client::UploaderOf(client); }

using QueueStatus = uint8_t;
inline constexpr QueueStatus QueueStatusQueued = 1;
inline constexpr QueueStatus QueueStatusKnown = 2;  // known already, or not a record to queue
inline constexpr QueueStatus QueueStatusFull = 3;

inline constexpr int kFirstBatch = 64;
// The longest the final upload at shutdown is waited for.
inline constexpr platform::clock::Duration kFinalUploadWait = std::chrono::seconds(3);
inline constexpr const char* kUploadTaskName = "SendDigestsToAPI";

class DigestQueue {
 public:
  ~DigestQueue();
  QueueStatus QueueQueryDigest(const api_client::Query& q);
  // QueueQueryDigest of the record {id, digest} of each offer, in order, under one lock; the
  // status of offers[i] goes to statuses[i] (as many as offers). A record is built only for a
  // digest that is new: the sampler's offer of a known digest copies nothing.
  struct Offer {
    uint64_t id = 0;
    std::string_view digest;
  };
  void QueueQueryDigests(std::span<const Offer> offers, std::span<QueueStatus> statuses);
  // Ends the hand-over; QueueQueryDigest must not be called afterwards.
  void Close();
  // "queue[%d]:%d lru[%d]:{%s}".
  std::string String();
  // Closed once the upload task has ended (after its final upload and the quit function).
  const platform::chan::Signal& Done() const { return done_; }

 private:
  friend zr::Result<std::shared_ptr<DigestQueue>> NewDigestQueue(int64_t, int64_t, int64_t, std::shared_ptr<ApiClient>,
                                                                 core::polytick::TickChan, std::function<void()>,
                                                                 platform::clock::Clock&);
  DigestQueue(int64_t queueSize, proto::utils::u64lru::Lru dict, int64_t obfuscation, std::shared_ptr<ApiClient> api,
              std::function<void()> quit, platform::clock::Clock& clock);
  void sendDigestsToAPI(const core::polytick::TickChan& ticks);
  // Takes what digestChan holds at once, up to max; true when it was found closed.
  bool Take(std::vector<QueryPtr>& pending, std::size_t max);
  // Sends everything pending in one request, waiting for it at most kFinalUploadWait.
  void FinalUpload(std::vector<QueryPtr> pending);
  void Forget(std::span<const QueryPtr> pending);

  std::shared_ptr<ApiClient> apiClient_;
  int64_t obfuscation_;
  int64_t queueSize_;
  std::shared_ptr<platform::chan::Chan<QueryPtr>> digestChan_;
  platform::sync::BlockingMutex dictMux_;
  proto::utils::u64lru::Lru dict_ GUARDED_BY(dictMux_);
  std::function<void()> quitFunc_;
  platform::clock::Clock* clock_;
  std::atomic<bool> closed_{false};
  platform::chan::Signal done_;
  platform::task::Task task_;
};

// Sends the list in one request; true on success. Logs "-> QueryAPI: [...]" at DEBUG first.
bool flushQueries(ApiClient& api, std::span<const QueryPtr> queries);

// queueSize slots for the hand-over, an LRU set of lruSize known ids (at least 1), obfuscation
// above 1 blanks the digests before upload. Starts the upload task on ticks; without ticks there is
// no upload task (the queue only takes offers, as the sampler's tests and fuzz target need, and
// Done is never closed).
zr::Result<std::shared_ptr<DigestQueue>> NewDigestQueue(int64_t queueSize, int64_t lruSize, int64_t obfuscation,
                                                        std::shared_ptr<ApiClient> api, core::polytick::TickChan ticks,
                                                        std::function<void()> quit = nullptr,
                                                        platform::clock::Clock& clock = platform::clock::Real());

}  // namespace zr::agents::queryagent
