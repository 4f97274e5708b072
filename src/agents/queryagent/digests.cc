/*
 * Hands query digests from the sampler to an upload task over a bounded channel, with an LRU set
 * of ids, guarded by dictMux_, deciding which are already known. Offers refresh or push ids under
 * the lock and never block. The task, woken by each tick, moves what the channel holds into
 * pending and sends one batch per tick, sizing batches by success and failure. Once Close closes
 * the channel or the ticks end, everything left goes in one time-limited request, then the quit
 * function runs and done_ closes.
 */
#include "agents/queryagent/digests.h"

#include <algorithm>

#include "agents/checkin/checkin.h"
#include "api-client/services.h"
#include "log/log.h"
#include "platform/gofmt/gofmt.h"
#include "platform/task/within.h"

namespace zr::agents::queryagent {

DigestQueue::DigestQueue(int64_t queueSize, proto::utils::u64lru::Lru dict, int64_t obfuscation,
                         std::shared_ptr<ApiClient> api, std::function<void()> quit, platform::clock::Clock& clock)
    : apiClient_(std::move(api)),
      obfuscation_(obfuscation),
      queueSize_(queueSize),
      digestChan_(platform::chan::Make<QueryPtr>(static_cast<std::size_t>(queueSize))),
      dict_(std::move(dict)),
      quitFunc_(std::move(quit)),
      clock_(&clock) {}

DigestQueue::~DigestQueue() = default;

void DigestQueue::Close() {
  // The exchange lets only the first Close close the channel, so Close may be called more than
  // once.
  if (!closed_.exchange(true)) digestChan_->Close();
}

QueueStatus DigestQueue::QueueQueryDigest(const api_client::Query& q) {
  // Records without an id or a digest are answered Known without taking the lock.
  if (q.Id == 0 || q.Digest.empty()) return QueueStatusKnown;
  platform::sync::MutexLock lock(dictMux_);
  // A known id is refreshed to newest in the set and not queued again.
  if (dict_.Refresh(q.Id)) return QueueStatusKnown;
  // Offered under the lock, so an id is in dict exactly when its digest was accepted.
  if (!digestChan_->TrySend(std::make_shared<api_client::Query>(q))) return QueueStatusFull;
  // Pushed only after the channel accepted the record, so an id refused as Full is offered afresh
  // next time.
  dict_.Push(q.Id);
  return QueueStatusQueued;
}

// statuses must hold at least offers.size() entries; it is indexed without a check.
void DigestQueue::QueueQueryDigests(std::span<const Offer> offers, std::span<QueueStatus> statuses) {
  platform::sync::MutexLock lock(dictMux_);
  // The id last refreshed or pushed is the newest in the set: a run of one statement refreshes
  // it once.
  uint64_t newest = 0;
  for (std::size_t i = 0; i < offers.size(); i++) {
    const Offer& o = offers[i];
    if (o.id == 0 || o.digest.empty()) {
      statuses[i] = QueueStatusKnown;
      continue;
    }
    // Refreshing the id just refreshed or pushed changes nothing, so a run like {1, 1, 2}
    // refreshes 1 once. A refused id never becomes newest, so each offer in a refused run is tried
    // again.
    if (o.id == newest || dict_.Refresh(o.id)) {
      newest = o.id;
      statuses[i] = QueueStatusKnown;
      continue;
    }
    auto q = std::make_shared<api_client::Query>();
    q->Id = o.id;
    q->Digest = o.digest;
    if (!digestChan_->TrySend(std::move(q))) {
      statuses[i] = QueueStatusFull;
      continue;
    }
    dict_.Push(o.id);
    newest = o.id;
    statuses[i] = QueueStatusQueued;
  }
}

std::string DigestQueue::String() {
  platform::sync::MutexLock lock(dictMux_);
  return platform::gofmt::Sprintf("queue[%d]:%d lru[%d]:{%s}", queueSize_, digestChan_->Len(), dict_.Cap(),
                                  dict_.String());
}

bool DigestQueue::Take(std::vector<QueryPtr>& pending, std::size_t max) {
  while (pending.size() < max) {
    auto r = digestChan_->TryRecv();
    if (r.closed) return true;
    if (!r.value) return false;
    if (obfuscation_ > 1) (*r.value)->Digest.clear();
    pending.push_back(std::move(*r.value));
  }
  return false;
}

void DigestQueue::Forget(std::span<const QueryPtr> pending) {
  platform::sync::MutexLock lock(dictMux_);
  // Evicted ids are no longer known, so the next offer of each is queued again.
  for (const auto& q : pending) dict_.Evict(q->Id);
}

void DigestQueue::FinalUpload(std::vector<QueryPtr> pending) {
  if (pending.empty()) return;
  // The request runs on a task of its own, so a stalled service delays the shutdown by
  // kFinalUploadWait at most; the task keeps what it sends.
  if (!platform::task::RunUntil(
          "SendDigestsFinal", [api = apiClient_, pending = std::move(pending)] { flushQueries(*api, pending); },
          *clock_, clock_->Now() + kFinalUploadWait)) {
    log::Warnf("final digest upload still running, not waited for");
  }
}

void DigestQueue::sendDigestsToAPI(const core::polytick::TickChan& ticks) {
  checkin::Update(kUploadTaskName, checkin::kStarted, "");
  std::vector<QueryPtr> pending;  // grows with what is queued; queueSize_ bounds each take
  const std::size_t cap = static_cast<std::size_t>(queueSize_);
  int64_t batch = kFirstBatch;
  int fullRuns = 0;
  for (;;) {
    if (!ticks->Recv()) {
      // Shutdown: what is pending and what is still queued goes in one last request.
      Take(pending, SIZE_MAX);
      FinalUpload(std::move(pending));
      break;
    }
    // A closed digest channel sends all pending in one request, whatever the batch size.
    if (Take(pending, cap)) {
      FinalUpload(std::move(pending));
      break;
    }
    if (pending.empty()) continue;
    const std::size_t n = std::min(pending.size(), static_cast<std::size_t>(batch));
    if (flushQueries(*apiClient_, std::span(pending).first(n))) {
      checkin::Update(kUploadTaskName, checkin::kOK, "");
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
      // Three full batches in a row, with more than a batch still pending, double the batch. With
      // 321 pending at batch 64, the third leaves 129, so the batch becomes 128.
      if (static_cast<int64_t>(n) == batch) {
        if (++fullRuns >= 3 && static_cast<int64_t>(pending.size()) > batch) {
          batch *= 2;
          fullRuns = 0;
        }
      } else {
        fullRuns = 0;
      }
    } else {
      checkin::Update(kUploadTaskName, checkin::kError, "");
      // The failed batch stays pending for the next tick, and the batch is halved but never below
      // 1.
      if (batch > 1) batch /= 2;
      fullRuns = 0;
      // With queueSize_ 500 the limit is 250: 250 pending are kept and retried, 251 are dropped.
      if (static_cast<int64_t>(pending.size()) > queueSize_ / 2) {
        // Forgotten ids are queued again at their queries' next executions.
        Forget(pending);
        pending.clear();
      }
    }
  }
  // The quit function runs before done_ closes, so a waiter on Done sees it finished.
  if (quitFunc_) quitFunc_();
  checkin::Update(kUploadTaskName, checkin::kExited, "");
  done_.Close();
}

bool flushQueries(ApiClient& api, std::span<const QueryPtr> queries) {
  // An empty list succeeds without a request.
  if (queries.empty()) return true;
  std::vector<api_client::Query> copy;
  copy.reserve(queries.size());
  // The records are copied into the vector BulkCreate takes; the debug line lists only the first
  // six ids.
  for (const auto& q : queries) copy.push_back(*q);
  if (log::Enabled(log::DEBUG)) {
    std::string list = "[";
    for (std::size_t i = 0; i < copy.size() && i < 6; i++) {
      if (i > 0) list += ' ';
      list += platform::gofmt::Sprintf("%016x", copy[i].Id);
    }
    if (copy.size() > 6) list += platform::gofmt::Sprintf(" ...(%d more)", copy.size() - 6);
    log::Debugf("-> QueryAPI: %s", list + "]");
  }
  auto r = api.BulkCreate(copy);
  if (!r.Ok()) {
    log::Warnf("error sending %d digests to the API: %v", copy.size(), r.Err->Message());
    return false;
  }
  log::Debugf("Sent %d Digests to the API without error", copy.size());
  return true;
}

zr::Result<std::shared_ptr<DigestQueue>> NewDigestQueue(int64_t queueSize, int64_t lruSize, int64_t obfuscation,
                                                        std::shared_ptr<ApiClient> api, core::polytick::TickChan ticks,
                                                        std::function<void()> quit, platform::clock::Clock& clock) {
  if (queueSize < 0) return Err(platform::gofmt::Sprintf("invalid digest queue size %d", queueSize));
  if (lruSize < 1 || lruSize > int64_t{proto::utils::kMaxLruCapacity}) {
    return Err(platform::gofmt::Sprintf("invalid known digest capacity %d", lruSize));
  }
  // Built with new because the constructor is private to this friend factory.
  std::shared_ptr<DigestQueue> q(new DigestQueue(queueSize, proto::utils::u64lru::New(static_cast<uint32_t>(lruSize)),
                                                 obfuscation, std::move(api), std::move(quit), clock));
  // The task keeps the queue alive until it ends.
  if (ticks)
    platform::task::Go(kUploadTaskName, [q, ticks = std::move(ticks)] { q->sendDigestsToAPI(ticks); }).Detach();
  return q;
}

}  // namespace zr::agents::queryagent
