#pragma once
// The profiling task: with the option "kind/period" (for example "cpu/30s") it records one
// profile per period and uploads it, gzip'd profile.proto, until the process ends.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/clock/clock.h"
#include "platform/error.h"

namespace zr::agents::prof {

// Uploads one profile (the agents service's SendProfile with host id and agent name bound).
using ProfileSender = std::function<Status(const std::string& kind, const std::string& gzippedProfile)>;

// The kinds, named as pprof names them; "goroutine" is the stacks of every live task.
inline constexpr const char* kKinds[] = {"cpu", "heap", "block", "mutex", "goroutine", "threadcreate"};
inline constexpr platform::clock::Duration kMinPeriod = std::chrono::seconds(1);

struct ProfileOption {
  std::string kind;
  platform::clock::Duration period{};
};

// "prof: option '%s' isn't type/duration", "prof: bad duration in option '%s': %v",
// "prof: period in option '%s' is below 1s" (back-to-back profiles would load the host),
// "prof: bad profile type in option '%s'".
Result<ProfileOption> ParseOption(const std::string& option);

// Returns only with the option's error or "prof: error starting CPU profile: %v"; otherwise it
// profiles forever. The driver logs the returned error at INFO.
Error Profile(const ProfileSender& send, const std::string& option);

namespace detail {
// Profile for at most periods periods (-1: forever) on clock; returns nullopt after them.
std::optional<Error> RunProfile(const ProfileSender& send, const std::string& option, platform::clock::Clock& clock,
                                int64_t periods);
}  // namespace detail

}  // namespace zr::agents::prof
