#pragma once
// The aggregator sender's task body: finds the first usable aggregator address and runs the
// binary or the text sender on it until the sample channel is closed.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/aggregator/sender.h"
#include "platform/clock/clock.h"

namespace zr::agents::common::aggregator {

using core::aggregator::DoneChan;
using core::aggregator::SampleChan;
using platform::clock::Duration;

inline constexpr std::string_view kCheckinName = "aggregator.SendToAggregator";
// The first address is tried this often until this long after the start.
inline constexpr Duration kProbeRetry = std::chrono::milliseconds(300);
inline constexpr Duration kProbeWindow = std::chrono::seconds(4);

// Tries each address in order (the first ones again every 300 ms until 4 s have passed, the later
// ones once), logs "Using aggregator URI %s" and runs SendGobsToAggregator (binary) or the text
// sender with the log's line writer. A UNIX path is skipped at once for text. No usable address is
// fatal: "No valid aggregator URIs". opts.Clock times the probe too.
void SendToAggregator(const std::vector<std::string>& addresses, bool binary, std::string_view agentName,
                      SampleChan samples, DoneChan done, const core::aggregator::SenderOptions& opts = {});

// Why SendToAggregator could never use the list, without connecting or resolving names: the first
// address that is neither a UNIX socket path nor a host and port (with the reason), or a list
// whose every address is a UNIX path under the text protocol. Nothing when the list can serve.
std::optional<std::string> CheckAddresses(const std::vector<std::string>& addresses, bool binary);

}  // namespace zr::agents::common::aggregator
