#pragma once
// Audits the queries whose text once matched a pattern: every later execution of such a query is
// important and audited, with at most one audit sample per query and second.
#include <cstdint>
#include <memory>
#include <string>

#include <re2/re2.h>

#include "agents/proto/utils/u64lru/u64lru.h"
#include "agents/queryagent/filter/filter.h"
#include "core/stats/sketch/lastseen32/lastseen32.h"
#include "platform/error.h"

namespace zr::agents::queryagent::filter::audit {

inline constexpr int64_t kSampledSlots = 128;

class AuditFilter final : public Filter {
 public:
  AuditFilter(std::unique_ptr<RE2> pattern, proto::utils::u64lru::Lru audited,
              core::stats::sketch::lastseen32::Sketch sampled)
      : sampled_(std::move(sampled)), audited_(std::move(audited)), pattern_(std::move(pattern)) {}
  Result Check(Time now, const Event& event, Result result) override;

 private:
  core::stats::sketch::lastseen32::Sketch sampled_;  // check second of each id's last audit sample
  // Ids whose text once matched, at most capacity of them: an id pushed out is searched again.
  proto::utils::u64lru::Lru audited_;
  std::unique_ptr<RE2> pattern_;
};

// The filter over pattern (RE2, searched anywhere in the text) remembering up to capacity audited
// ids; "Invalid audit pattern: ..." when it does not compile, an error for a capacity below 1.
zr::Result<FilterPtr> New(const std::string& pattern, int64_t capacity);

}  // namespace zr::agents::queryagent::filter::audit
