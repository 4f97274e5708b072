#pragma once
// Samples every execution of the query ids named for debugging, as important.
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "agents/queryagent/filter/filter.h"

namespace zr::agents::queryagent::filter::debug_queries {

class DebugQueriesFilter final : public Filter {
 public:
  explicit DebugQueriesFilter(std::unordered_set<uint64_t> ids) : ids_(std::move(ids)) {}
  Result Check(Time, const Event& event, Result result) override {
    return ids_.contains(event.QueryID()) ? result.With(SAMPLE | IMPORTANT) : result;
  }

 private:
  std::unordered_set<uint64_t> ids_;  // non-zero ids only
};

// A DebugQueriesFilter over the non-zero ids mapped to true; a DummyFilter when there are none.
inline FilterPtr New(const std::unordered_map<uint64_t, bool>& ids) {
  std::unordered_set<uint64_t> keep;
  for (const auto& [id, on] : ids) {
    if (id != 0 && on) keep.insert(id);
  }
  if (keep.empty()) return std::make_shared<DummyFilter>();
  return std::make_shared<DebugQueriesFilter>(std::move(keep));
}

}  // namespace zr::agents::queryagent::filter::debug_queries
