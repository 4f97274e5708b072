#pragma once
// Fixtures of the queue and sampler tests: a recording upload target with scripted failures and
// stalls, and a wait on a channel guarded by a generous deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "agents/queryagent/digests.h"
#include "platform/chan/chan.h"

namespace zr::agents::queryagent::testing {

// Receives one value, or nullopt when none came within a minute (a failure guard, not a timing).
template <class T>
std::optional<T> RecvGuarded(const std::shared_ptr<platform::chan::Chan<T>>& ch) {
  std::optional<T> got;
  platform::chan::Select sel;
  sel.Recv(ch, [&](std::optional<T> v) { got = std::move(v); });
  sel.Until(platform::clock::Real().Now() + std::chrono::minutes(1), [] { ADD_FAILURE() << "nothing received"; });
  sel.Wait();
  return got;
}

inline bool WaitGuarded(const platform::chan::Signal& s) {
  bool done = false;
  platform::chan::Select sel;
  sel.Recv(s, [&] { done = true; });
  sel.Until(platform::clock::Real().Now() + std::chrono::minutes(1), [] {});
  sel.Wait();
  return done;
}

// Each BulkCreate call goes onto calls; the n-th call fails when failures[n] is set.
class RecordingAPI final : public ApiClient {
 public:
  api_client::CallResult BulkCreate(std::span<const api_client::Query> queries) override {
    std::size_t n;
    std::shared_future<void> gate;
    {
      std::lock_guard l(mu_);
      n = count_++;
      if (n == stallAt_) gate = release_.get_future().share();
    }
    calls->Send(std::vector<api_client::Query>(queries.begin(), queries.end()));
    if (gate.valid()) gate.wait();
    std::lock_guard l(mu_);
    if (n < failures_.size() && failures_[n]) return {std::nullopt, Error("HTTP Status Code: 500 [sending 1 bytes]")};
    return {api_client::ApiResponse{200, "200 OK", {}, 0}, std::nullopt};
  }
  void Fail(std::vector<bool> f) {
    std::lock_guard l(mu_);
    failures_ = std::move(f);
  }
  // The n-th call (from 0) blocks until Release.
  void StallAt(std::size_t n) {
    std::lock_guard l(mu_);
    stallAt_ = n;
  }
  void Release() { release_.set_value(); }

  std::shared_ptr<platform::chan::Chan<std::vector<api_client::Query>>> calls =
      platform::chan::Make<std::vector<api_client::Query>>(1000);

 private:
  std::mutex mu_;
  std::size_t count_ = 0;
  std::size_t stallAt_ = SIZE_MAX;
  std::vector<bool> failures_;
  std::promise<void> release_;
};

}  // namespace zr::agents::queryagent::testing
