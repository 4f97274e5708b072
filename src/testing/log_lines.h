#pragma once
// Test helper: collects the process log's lines (level tags included; no date, no process id)
// while it lives.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"
#include "platform/sync/lock.h"

namespace zr::testing {

// Collects the log's lines at the given level while it lives.
class LogLines {
 public:
  explicit LogLines(::zr::log::LogLevel level = ::zr::log::DEBUG) : sink_(std::make_shared<Sink>()) {
    ::zr::log::OutputLogger().SetOutput(sink_, 0);
    ::zr::log::SetLevel(level);
  }
  ~LogLines() {
    ::zr::log::OutputLogger().SetOutput(std::make_shared<::zr::log::StderrDestination>(),
                                        ::zr::log::LineWriter::kDate | ::zr::log::LineWriter::kTime);
    ::zr::log::SetLevel(::zr::log::INFO);
  }
  std::vector<std::string> Lines() {
    platform::sync::MutexLock lk(sink_->mu);
    return sink_->lines;
  }
  // Whether a line holds text.
  bool Has(const std::string& text) {
    for (const auto& l : Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // The texts of the lines of one level ("WARN"), without the level tag.
  std::vector<std::string> Texts(const std::string& level) {
    std::vector<std::string> out;
    const std::string tag = "[" + level + "] ";
    for (const auto& l : Lines()) {
      if (l.rfind(tag, 0) == 0) out.push_back(l.substr(tag.size()));
    }
    return out;
  }
  void Clear() {
    platform::sync::MutexLock lk(sink_->mu);
    sink_->lines.clear();
  }

 private:
  struct Sink : ::zr::log::Destination {
    Result<std::size_t> Write(std::string_view bytes) override {
      platform::sync::MutexLock lk(mu);
      std::string s(bytes);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      // "[INFO] pid[123] text" is kept as "[INFO] text".
      if (const size_t p = s.find("] pid["); p != std::string::npos) {
        if (const size_t e = s.find("] ", p + 6); e != std::string::npos) s.erase(p + 2, e + 2 - (p + 2));
      }
      lines.push_back(std::move(s));
      return bytes.size();
    }
    platform::sync::BlockingMutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace zr::testing
