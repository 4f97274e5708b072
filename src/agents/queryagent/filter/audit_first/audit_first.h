#pragma once
// Samples the first execution of a query by a user as important and audited, and again only
// after the pair was not seen for an hour.
#include <cstdint>
#include <string>

#include "agents/queryagent/filter/filter.h"
#include "core/stats/sketch/lastseen32/lastseen32.h"

namespace zr::agents::queryagent::filter::auditfirst {

inline constexpr uint32_t kQuietSeconds = 3600;

class AuditFirst final : public Filter {
 public:
  explicit AuditFirst(core::stats::sketch::lastseen32::Sketch sketch) : sketch_(std::move(sketch)) {}
  Result Check(Time now, const Event& event, Result result) override;

 private:
  core::stats::sketch::lastseen32::Sketch sketch_;  // check second each (id, user) was last seen
  std::string key_;                                 // reused key bytes: no allocation per event
};

}  // namespace zr::agents::queryagent::filter::auditfirst
