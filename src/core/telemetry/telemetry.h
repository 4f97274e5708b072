#pragma once
// Text functions for metric names built from outside data (device names, database names, client
// addresses).
#include <string>
#include <string_view>

namespace zr::core::telemetry {

// One name component made safe for a dotted metric name, byte by byte: a-z, 0-9 and '?' are kept,
// A-Z lower-cased, and every run of other bytes becomes one '_' (none at the start).
std::string ScrubMetricNameComponent(std::string_view text);

}  // namespace zr::core::telemetry
