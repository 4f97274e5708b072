#include "agents/proto/tcp/sniffer/losses.h"

namespace zr::agents::proto::tcp::sniffer {

namespace {

// Counters register while the process starts (static storage), so the list is complete before
// anything reads it; the push is atomic all the same.
constinit std::atomic<HandlerLossCounter*> registered{nullptr};

}  // namespace

HandlerLossCounter::HandlerLossCounter(std::string_view name) : name_(name) {
  next_ = registered.load(std::memory_order_relaxed);
  while (!registered.compare_exchange_weak(next_, this, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

std::vector<std::pair<std::string, uint64_t>> HandlerLosses() {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const HandlerLossCounter* c = registered.load(std::memory_order_acquire); c != nullptr; c = c->next_) {
    if (const uint64_t n = c->Load(); n > 0) out.emplace_back(std::string(c->Name()), n);
  }
  // Pushed at the front: reversed into registration order.
  return {out.rbegin(), out.rend()};
}

}  // namespace zr::agents::proto::tcp::sniffer
