#pragma once
// Test helper: collects the process log's lines (level tags included; no date, no process id)
// while it lives.
#include <memory>
#include <string>
#include <vector>

#include "log/log.h"
#include "testing/log_sink.h"

namespace zr::testing {

// Collects the log's lines at the given level while it lives.
class LogLines {
 public:
  explicit LogLines(::zr::log::LogLevel level = ::zr::log::DEBUG) : sink_(std::make_shared<LogSink>()) {
    ::zr::log::OutputLogger().SetOutput(sink_, 0);
    ::zr::log::SetLevel(level);
  }
  ~LogLines() {
    ::zr::log::OutputLogger().SetOutput(std::make_shared<::zr::log::StderrDestination>(),
                                        ::zr::log::LineWriter::kDate | ::zr::log::LineWriter::kTime);
    ::zr::log::SetLevel(::zr::log::INFO);
  }
  // Each line without its newline; "[INFO] pid[123] text" is kept as "[INFO] text".
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (std::string s : sink_->Writes()) {
      if (!s.empty() && s.back() == '\n') s.pop_back();
      if (const size_t p = s.find("] pid["); p != std::string::npos) {
        if (const size_t e = s.find("] ", p + 6); e != std::string::npos) s.erase(p + 2, e + 2 - (p + 2));
      }
      out.push_back(std::move(s));
    }
    return out;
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
  void Clear() { sink_->Clear(); }

 private:
  std::shared_ptr<LogSink> sink_;
};

}  // namespace zr::testing
