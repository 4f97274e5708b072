#pragma once
// Samples: one interval's metric points of one host, as producers hand them to the aggregator
// sender, their flat form for the record encoders, and text functions for metric names built from
// outside data (device names, database names, client addresses).
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/ts/ts.h"

namespace zr::core::telemetry {

// Point kinds: the letter travels as the kind byte.
inline constexpr uint8_t SpecimenCounter = 'c';     // amount of the interval just ended
inline constexpr uint8_t SpecimenCumulative = 'd';  // running total never reset
inline constexpr uint8_t SpecimenGauge = 'g';       // current level
inline constexpr uint8_t SpecimenTimer = 't';       // a duration

// A metric name longer than this cannot travel in a binary record (its length is one byte).
inline constexpr size_t kMaxMetricNameLen = 255;

// One point.
struct Specimen {
  std::string Name;
  double Value = 0;
  uint8_t Type = 0;
};

// One point flattened with its sample's header. Name views the sample's own key: valid while the
// sample's points are left untouched.
struct Observation {
  uint64_t Host = 0;
  std::string_view Name;
  double Value = 0;
  uint8_t Type = 0;
  ts::Ts Timestamp;
  double Rate = 0;  // never set, never read
};

using Points = std::unordered_map<std::string, Specimen>;

// One interval's points of one host. It is moved to the sample channel; from then on it belongs to
// the sender, which adds its own self-count point.
struct Sample {
  uint64_t Host = 0;
  ts::Ts Timestamp;
  telemetry::Points Points;  // key == point's Name

  // Stores the point under name, replacing an earlier point of that name.
  void Add(std::string_view name, double value, uint8_t kind);
  // The same, keeping the caller's text as the key instead of copying it.
  void Add(std::string&& name, double value, uint8_t kind);
  void Add(const char* name, double value, uint8_t kind) { Add(std::string_view(name), value, kind); }
  size_t GetNumMetrics() const { return Points.size(); }
  // One observation per point, in the map's order (unspecified).
  std::vector<Observation> GetObservations() const;
  // The same into out (cleared first), reusing its storage.
  void GetObservations(std::vector<Observation>& out) const;
};

Sample NewSample(uint64_t host, ts::Ts timestamp);

// One name component made safe for a dotted metric name, byte by byte: a-z, 0-9 and '?' are kept,
// A-Z lower-cased, and every run of other bytes becomes one '_' (none at the start).
std::string ScrubMetricNameComponent(std::string_view text);

// Every run of decimal digits replaced by one '?'.
std::string DigestNumbers(std::string_view text);

}  // namespace zr::core::telemetry
