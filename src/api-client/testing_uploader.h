#pragma once
// A recording upload target for the digest and tag upload tests: every call's records go onto a
// channel; calls can be scripted to fail or to stall until released.
#include <future>
#include <span>
#include <vector>

#include "api-client/services.h"
#include "platform/chan/chan.h"
#include "platform/sync/annotations.h"
#include "platform/sync/lock.h"

namespace zr::api_client::testing {

// Each BulkCreate call goes onto calls; the n-th call fails when failures[n] is set.
class RecordingUploader final : public QueriesUploader {
 public:
  CallResult BulkCreate(std::span<const Query> queries) override {
    std::size_t n;
    std::shared_future<void> gate;
    {
      platform::sync::MutexLock l(mu_);
      n = count_++;
      if (n == stallAt_) gate = release_.get_future().share();
    }
    calls->Send(std::vector<Query>(queries.begin(), queries.end()));
    if (gate.valid()) gate.wait();
    platform::sync::MutexLock l(mu_);
    if (n < failures_.size() && failures_[n]) return {std::nullopt, Error("HTTP Status Code: 500 [sending 1 bytes]")};
    return {ApiResponse{status_, "", {}, 0}, std::nullopt};
  }
  void Fail(std::vector<bool> f) {
    platform::sync::MutexLock l(mu_);
    failures_ = std::move(f);
  }
  // The n-th call (from 0) blocks until Release.
  void StallAt(std::size_t n) {
    platform::sync::MutexLock l(mu_);
    stallAt_ = n;
  }
  void Release() { release_.set_value(); }
  // The status code of every successful answer (200 unless set).
  void Status(int code) {
    platform::sync::MutexLock l(mu_);
    status_ = code;
  }

  std::shared_ptr<platform::chan::Chan<std::vector<Query>>> calls = platform::chan::Make<std::vector<Query>>(1000);

 private:
  platform::sync::BlockingMutex mu_;
  std::size_t count_ GUARDED_BY(mu_) = 0;
  std::size_t stallAt_ GUARDED_BY(mu_) = SIZE_MAX;
  std::vector<bool> failures_ GUARDED_BY(mu_);
  std::promise<void> release_;
  int status_ GUARDED_BY(mu_) = 200;
};

}  // namespace zr::api_client::testing
