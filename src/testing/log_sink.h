#pragma once
// Test helper: a log destination that keeps every write, for the tests that read what the log's
// line writer sent (each write is one line, its newline included).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "log/destination.h"
#include "platform/sync/annotations.h"
#include "platform/sync/lock.h"

namespace zr::testing {

class LogSink : public ::zr::log::Destination {
 public:
  Result<std::size_t> Write(std::string_view bytes) override {
    platform::sync::MutexLock l(mu_);
    writes_.emplace_back(bytes);
    return bytes.size();
  }
  // Every write so far, in order.
  std::vector<std::string> Writes() {
    platform::sync::MutexLock l(mu_);
    return writes_;
  }
  // The writes joined.
  std::string Text() {
    platform::sync::MutexLock l(mu_);
    std::string out;
    for (const auto& w : writes_) out += w;
    return out;
  }
  // How often needle occurs in the writes joined.
  int Count(std::string_view needle) {
    const std::string text = Text();
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) n++;
    return n;
  }
  void Clear() {
    platform::sync::MutexLock l(mu_);
    writes_.clear();
  }

 private:
  platform::sync::BlockingMutex mu_;
  std::vector<std::string> writes_ GUARDED_BY(mu_);
};

}  // namespace zr::testing
