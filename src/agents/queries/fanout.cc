#include "agents/queries/fanout.h"

#include <algorithm>
#include <atomic>

#include "log/log.h"
#include "platform/task/task.h"

namespace zr::agents::queries {

namespace {
std::atomic<uint64_t> dropped{0};
constexpr size_t kBatch = 64;
}  // namespace

uint64_t FanOutDropped() { return dropped.load(std::memory_order_relaxed); }

std::vector<EventChan> FanOut(EventChan input, int64_t size, int64_t blocking, int64_t nonblocking) {
  const size_t cap = static_cast<size_t>(std::max<int64_t>(size, 0));
  const size_t nb = static_cast<size_t>(std::max<int64_t>(blocking, 0));
  const size_t n = nb + static_cast<size_t>(std::max<int64_t>(nonblocking, 0));
  std::vector<EventChan> outs;
  outs.reserve(n);
  for (size_t i = 0; i < n; i++) outs.push_back(platform::chan::Make<proto::query::QueryEventPtr>(cap));
  platform::task::Go("FanOut", [input, outs, nb] {
    // Events are taken from the input in batches under one lock; each is still handed to every
    // output in order before the next. A consumer parked on its output is woken once per batch
    // (or before the task waits on a full output), not once per event.
    std::vector<proto::query::QueryEventPtr> batch;
    batch.reserve(kBatch);
    platform::chan::DeferredWakes wakes;
    while (input->RecvBatch(batch, kBatch) > 0) {
      for (auto& e : batch) {
        for (size_t i = 0; i < outs.size(); i++) {
          // The last output takes the batch's reference itself.
          proto::query::QueryEventPtr v = i + 1 == outs.size() ? std::move(e) : e;
          if (i < nb) {
            outs[i]->Send(std::move(v), wakes);
          } else if (!outs[i]->TrySend(std::move(v), wakes)) {
            dropped.fetch_add(1, std::memory_order_relaxed);
            log::Debugf("Fanout did not write to channel!");
          }
        }
      }
      batch.clear();
      wakes.Flush();
    }
    for (auto& o : outs) o->Close();
  }).Detach();
  return outs;
}

}  // namespace zr::agents::queries
