#pragma once
// The senders that carry telemetry samples to the aggregator agent: text lines in datagrams, binary
// records on a UNIX stream, or one binary record per datagram released at a paced rate within each
// second. Each runs on its caller's task until the sample channel is closed.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/aggregator/client.h"
#include "core/log/log.h"
#include "core/telemetry/telemetry.h"
#include "platform/chan/chan.h"
#include "platform/clock/clock.h"

namespace zr::core::aggregator {

using SampleChan = std::shared_ptr<platform::chan::Chan<telemetry::Sample>>;
using DoneChan = std::shared_ptr<platform::chan::Chan<int>>;

inline constexpr Duration kReportPeriod = std::chrono::minutes(10);
// The packet sender spreads a second's early samples over its first 725 ms in 29 ms steps.
inline constexpr Duration kPaceStep = std::chrono::milliseconds(29);
inline constexpr Duration kPaceWindow = std::chrono::milliseconds(725);
// After a UNIX write timed out, the stream sender drops samples for this long before dialling again,
// so a peer that stops reading cannot hold the producers back.
inline constexpr Duration kDropWindow = std::chrono::seconds(10);

struct SenderOptions {
  platform::clock::Clock* Clock = &platform::clock::Real();
  // Seed of the packet sender's start offset; none: the clock's time in nanoseconds.
  std::optional<uint64_t> Seed;
  // Called on the sender's task after each handled wake-up (a sample, a timer, the end), so a test
  // on a fake clock knows when to step it.
  std::function<void()> OnWake;
};

// The packet sender's start offset for a seed: drawn evenly from [0, kPaceStep).
Duration PacingOffset(uint64_t seed);

// The self-count point's name for an agent name ("" when the name is empty: no point is added).
std::string SelfCountName(std::string_view agentName);

// Runs the binary packet sender when the client of address is packet-oriented, else the stream
// sender. A client that cannot be made ends the process (logger's Fatalln). On the way out the
// client is closed, then 1 is sent on done (when given).
void SendGobsToAggregator(SampleChan samples, DoneChan done, std::string_view address, std::string_view agentName,
                          log::Logger& logger, const SenderOptions& opts = {});

// The text sender; it needs a packet-oriented client.
void SendToAggregator(SampleChan samples, DoneChan done, std::string_view address, std::string_view agentName,
                      log::Logger& logger, const SenderOptions& opts = {});

void sendGobsToAggregatorStream(const SampleChan& samples, log::Logger& logger, Client& client,
                                std::string_view agentName, const SenderOptions& opts = {});
void sendGobsToAggregatorPacket(const SampleChan& samples, log::Logger& logger, Client& client,
                                std::string_view agentName, const SenderOptions& opts = {});
void sendTextToAggregator(const SampleChan& samples, log::Logger& logger, Client& client, std::string_view agentName,
                          const SenderOptions& opts = {});

}  // namespace zr::core::aggregator
