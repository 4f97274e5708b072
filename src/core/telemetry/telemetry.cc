#include "core/telemetry/telemetry.h"

namespace zr::core::telemetry {

void Sample::Add(std::string_view name, double value, uint8_t kind) { Add(std::string(name), value, kind); }

void Sample::Add(std::string&& name, double value, uint8_t kind) {
  auto [it, fresh] = Points.try_emplace(std::move(name));
  if (fresh) it->second.Name = it->first;
  it->second.Value = value;
  it->second.Type = kind;
}

std::vector<Observation> Sample::GetObservations() const {
  std::vector<Observation> out;
  GetObservations(out);
  return out;
}

void Sample::GetObservations(std::vector<Observation>& out) const {
  out.clear();
  out.reserve(Points.size());
  for (const auto& [key, p] : Points) {
    out.push_back(Observation{.Host = Host, .Name = key, .Value = p.Value, .Type = p.Type, .Timestamp = Timestamp});
  }
}

Sample NewSample(uint64_t host, ts::Ts timestamp) { return Sample{.Host = host, .Timestamp = timestamp, .Points = {}}; }

std::string ScrubMetricNameComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?') {
      out += c;
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c + ('a' - 'A'));
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  return out;
}

std::string DigestNumbers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inRun = false;
  for (const char c : text) {
    const bool digit = c >= '0' && c <= '9';
    if (!digit) {
      out += c;
    } else if (!inRun) {
      out += '?';
    }
    inRun = digit;
  }
  return out;
}

}  // namespace zr::core::telemetry
