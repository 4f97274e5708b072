#pragma once
// Test helpers: JSON replies just under the 16 MiB cap on service replies that a plain document
// reader turns into trees of hundreds of megabytes, and the peak resident memory of a step.
#include <malloc.h>

#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zr::testing {

inline constexpr size_t kHostileReplyBytes = (16 << 20) - 64;

// Named hostile replies of about `bytes` each: arrays nested to the end, one object of short
// distinct members of empty texts (~1.5 million at the default size; a valid per-host
// configuration), one array of zeros (~8 million at the default size).
inline std::vector<std::pair<std::string, std::string>> HostileJsonReplies(size_t bytes = kHostileReplyBytes) {
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("deep arrays", std::string(bytes, '['));
  std::string keys = "{";
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (unsigned i = 0; keys.size() + 12 < bytes; i++) {
    keys += '"';
    for (unsigned v = i, n = 0; n < 5; n++, v /= 36) keys += kDigits[v % 36];
    keys += "\":\"\",";
  }
  keys.back() = '}';
  out.emplace_back("many members", std::move(keys));
  std::string wide = "[0";
  while (wide.size() + 3 < bytes) wide += ",0";
  out.emplace_back("wide array", wide + "]");
  return out;
}

// Whether peak memory figures mean anything in this build (not under a sanitizer's allocator).
inline constexpr bool kPeakMemoryMeasurable =
#if defined(__SANITIZE_ADDRESS__)
    false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    false;
#else
    true;
#endif
#else
    true;
#endif

// The growth of the process's peak resident memory from its making: freed memory goes back to the
// system and the peak is reset to the current figure first (Linux's clear_refs). None where the
// figures cannot be read.
class PeakMemory {
 public:
  PeakMemory() {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    start_ = Read("VmHWM:");
  }
  std::optional<long> GrowthBytes() const {
    auto now = Read("VmHWM:");
    if (!now || !start_) return std::nullopt;
    return (*now - *start_) * 1024;
  }

 private:
  static std::optional<long> Read(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    return std::nullopt;
  }
  std::optional<long> start_;
};

}  // namespace zr::testing
