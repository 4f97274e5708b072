#pragma once
// Server variables from the metrics agent: log_min_duration_statement becomes the slow-query
// threshold. One channel and one reader task for the process.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/chan/chan.h"
#include "platform/clock/clock.h"
#include "platform/sync/annotations.h"
#include "platform/sync/lock.h"

#include "agents/common/common.h"
#include "agents/proto/pgsql/settings.h"

namespace zr::agents::proto::pgsql {

using MetricAgentDataChanPtr = std::shared_ptr<platform::chan::Chan<common::MetricAgentData>>;

// A channel of server variables (512 slots) and its reader task, which applies every record to
// runtime until the channel is closed.
MetricAgentDataChanPtr NewMetricAgentDataChan(std::shared_ptr<DecoderRuntime> runtime);

// A peer may send records without end: lines about them are written at most once a minute per
// line and name (per new value for a change of the threshold), for at most kServerVarNames names a
// minute, names and values cut.
inline constexpr std::size_t kServerVarNames = 256;
inline constexpr std::size_t kServerVarNameBytes = 64;
inline constexpr std::size_t kServerVarValueBytes = 128;

// What the reader does with each record: the threshold is applied from every record; the lines
// about records it does not apply, and about changes of the threshold, are limited as above.
class ServerVarsReader {
 public:
  // The threshold goes to runtime. Without a clock, the log's clock at each record.
  explicit ServerVarsReader(std::shared_ptr<DecoderRuntime> runtime, platform::clock::Clock* clock = nullptr)
      : runtime_(std::move(runtime)), clock_(clock) {}
  void Apply(const common::MetricAgentData& d);

 private:
  // True when the line kind about name may be written now.
  bool Allow(char kind, std::string_view name);

  const std::shared_ptr<DecoderRuntime> runtime_;
  platform::clock::Clock* const clock_;
  platform::sync::BlockingMutex mu_;
  // kind + cut name -> when its line was last written; at most kServerVarNames entries.
  std::unordered_map<std::string, platform::clock::Time> logged_ GUARDED_BY(mu_);
};

}  // namespace zr::agents::proto::pgsql
