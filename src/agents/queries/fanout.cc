#include "agents/queries/fanout.h"

#include <algorithm>
#include <atomic>
#include <span>

#include "log/log.h"
#include "platform/task/task.h"

namespace zr::agents::queries {

namespace {
std::atomic<uint64_t> dropped{0};
constexpr size_t kBatch = 64;

using Ptr = proto::query::QueryEventPtr;

void Dropped() {
  dropped.fetch_add(1, std::memory_order_relaxed);
  log::Debugf("Fanout did not write to channel!");
}

// Hands the events of a batch to every output in order. As many events as every blocking output
// has room for go to each output under one lock (only this task sends, so that room cannot
// shrink, and no output waits: every output ends as if each event had been handed on in turn);
// an event that some blocking output has no room for goes on alone, waiting there.
class Copier {
 public:
  Copier(std::vector<EventChan> outs, size_t blocking) : outs_(std::move(outs)), blocking_(blocking) {}

  void Forward(std::vector<Ptr>& batch) {
    size_t done = 0;
    while (done < batch.size()) {
      size_t n = batch.size() - done;
      for (size_t i = 0; i < blocking_ && n > 0; i++) n = std::min(n, outs_[i]->Cap() - outs_[i]->Len());
      if (n == 0) {
        One(batch[done]);
        done++;
        continue;
      }
      const std::span<Ptr> part = std::span<Ptr>(batch).subspan(done, n);
      // Every output but the last gets copies made where they go; the last, the batch's own.
      for (size_t i = 0; i < outs_.size(); i++) {
        const bool last = i + 1 == outs_.size();
        if (i < blocking_) {
          if (last) {
            outs_[i]->SendBatch(part);
          } else {
            outs_[i]->SendCopies(part);
          }
          continue;
        }
        // A full output may have room again for a later event: each is offered in turn.
        for (size_t k = last ? outs_[i]->TrySendBatch(part) : outs_[i]->TrySendCopies(part); k < part.size(); k++) {
          Ptr v = last ? std::move(part[k]) : part[k];
          if (!outs_[i]->TrySend(std::move(v), wakes_)) Dropped();
        }
      }
      done += n;
    }
    batch.clear();
    wakes_.Flush();
  }

 private:
  // A consumer parked on its output is woken once per batch, or before this task waits on a
  // full output, not once per event.
  void One(const Ptr& e) {
    for (size_t i = 0; i < outs_.size(); i++) {
      Ptr v = e;
      if (i < blocking_) {
        outs_[i]->Send(std::move(v), wakes_);
      } else if (!outs_[i]->TrySend(std::move(v), wakes_)) {
        Dropped();
      }
    }
  }

  std::vector<EventChan> outs_;
  const size_t blocking_;
  platform::chan::DeferredWakes wakes_;
};

}  // namespace

uint64_t FanOutDropped() { return dropped.load(std::memory_order_relaxed); }

std::vector<EventChan> FanOut(EventChan input, int64_t size, int64_t blocking, int64_t nonblocking) {
  const size_t cap = static_cast<size_t>(std::max<int64_t>(size, 0));
  const size_t nb = static_cast<size_t>(std::max<int64_t>(blocking, 0));
  const size_t n = nb + static_cast<size_t>(std::max<int64_t>(nonblocking, 0));
  std::vector<EventChan> outs;
  outs.reserve(n);
  for (size_t i = 0; i < n; i++) outs.push_back(platform::chan::Make<Ptr>(cap));
  platform::task::Go("FanOut", [input, outs, nb] {
    // Events are taken from the input in batches under one lock.
    Copier copier(outs, nb);
    std::vector<Ptr> batch;
    batch.reserve(kBatch);
    while (input->RecvBatch(batch, kBatch) > 0) copier.Forward(batch);
    for (auto& o : outs) o->Close();
  }).Detach();
  return outs;
}

}  // namespace zr::agents::queries
