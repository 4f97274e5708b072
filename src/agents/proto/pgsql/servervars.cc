#include "agents/proto/pgsql/servervars.h"

#include <charconv>
#include <limits>

#include "agents/proto/pgsql/logging.h"
#include "agents/proto/pgsql/settings.h"
#include "agents/proto/pgsql/text.h"
#include "platform/task/task.h"

namespace zr::agents::proto::pgsql {

namespace {
// Milliseconds that still fit the nanosecond count of a duration.
constexpr int64_t kMaxMillis = std::numeric_limits<int64_t>::max() / 1'000'000;
}  // namespace

void applyMetricAgentData(const common::MetricAgentData& d) {
  if (d.Type != common::MetricAgentVariable) {
    logx::Warnf("MetricAgentData Type=%d [%s]=[%s]", int(d.Type), escapeControl(d.Name), escapeControl(d.Value));
    return;
  }
  if (d.Name != "log_min_duration_statement") {
    logx::Printf("MetricAgentVariable [%s]=[%s]", escapeControl(d.Name), escapeControl(d.Value));
    return;
  }
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(d.Value.data(), d.Value.data() + d.Value.size(), n);
  if (ec != std::errc() || end != d.Value.data() + d.Value.size() || d.Value.empty() || n < 1 || n > kMaxMillis) {
    logx::Warnf("MetricAgentVariable [%s]=[%s]", escapeControl(d.Name), escapeControl(d.Value));
    return;
  }
  const platform::clock::Duration now = std::chrono::milliseconds(n);
  const platform::clock::Duration old = SwapSlowQueryDuration(now);
  if (old != now) logx::Printf("SlowQueryDuration changed from %v to %v", old, now);
}

const MetricAgentDataChanPtr& MetricAgentDataChan() {
  // Never destroyed: the reader may still be waiting on it while the process ends.
  static const MetricAgentDataChanPtr* ch = [] {
    auto* c = new MetricAgentDataChanPtr(platform::chan::Make<common::MetricAgentData>(512));
    auto reader = *c;
    platform::task::Go("serverVars", [reader] {
      while (auto d = reader->Recv()) applyMetricAgentData(*d);
    }).Detach();
    return c;
  }();
  return *ch;
}

}  // namespace zr::agents::proto::pgsql
