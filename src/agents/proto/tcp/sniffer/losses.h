#pragma once
// What connection handlers lose, counted by reason over the whole process (a handler belongs to no
// one sniffer): commands given up, message boundaries lost, resynchronisations. A protocol declares
// one counter per reason with static storage; the self-metrics report every counter above zero,
// beside the reassembly's own drops.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zr::agents::proto::tcp::sniffer {

class HandlerLossCounter {
 public:
  // Registers the counter for good; name is a metric name component ("discarded_lost_sync").
  explicit HandlerLossCounter(std::string_view name);
  HandlerLossCounter(const HandlerLossCounter&) = delete;
  HandlerLossCounter& operator=(const HandlerLossCounter&) = delete;

  void Add(uint64_t n = 1) { count_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Load() const { return count_.load(std::memory_order_relaxed); }
  std::string_view Name() const { return name_; }

 private:
  friend std::vector<std::pair<std::string, uint64_t>> HandlerLosses();
  std::string_view name_;
  std::atomic<uint64_t> count_{0};
  HandlerLossCounter* next_ = nullptr;
};

// Name and count of every registered counter above zero, in the order they were registered.
std::vector<std::pair<std::string, uint64_t>> HandlerLosses();

}  // namespace zr::agents::proto::tcp::sniffer
