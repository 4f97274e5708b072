#pragma once
// What the agent's modules share beyond logging: the records the co-located metrics agent sends,
// the fixed query ids, configured-path rewriting and the origin tag of metric names.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zr::agents::common {

using MetricAgentDataType = uint8_t;
// A server setting: Name is the setting, Value its value as text.
inline constexpr MetricAgentDataType MetricAgentVariable = 1;

// One record from the metrics agent; the field names travel in the link's encoding.
struct MetricAgentData {
  MetricAgentDataType Type = 0;
  std::string Name;
  std::string Value;
  bool operator==(const MetricAgentData&) const = default;
};

// IDFromString("malformed query") and IDFromString("unknown prepared statement"), as constants so
// that no initialisation order matters (a test checks them against IDFromString).
inline constexpr uint64_t MalformedQueryID = 0xd4b19dbe58d566caULL;
inline constexpr uint64_t UnknownPreparedStatementID = 0x4cf73f7d53fb0056ULL;

// A slash-separated path in its shortest equivalent form; "." when nothing is left of a relative
// path, "/" of a rooted one.
std::string CleanPath(std::string_view path);

// path with its first occurrence of part replaced, then cleaned ("//" and "." elements gone, ".."
// taking the element before it, no trailing "/"): "{RUNDIR}/x" with "/var/run/" gives
// "/var/run/x". An empty part, or one not in path, leaves path unchanged.
std::string ReplacePathPart(std::string_view path, std::string_view part, std::string_view replacement);
std::vector<std::string> ReplacePathPartSlice(const std::vector<std::string>& paths, std::string_view part,
                                              std::string_view replacement);

// The host part of a client address ("10.1.2.3:5432", "[::1]:5432"), scrubbed for a metric name.
std::string ScrubOriginTag(std::string_view origin);

}  // namespace zr::agents::common
