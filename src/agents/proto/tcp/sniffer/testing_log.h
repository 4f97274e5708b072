#pragma once
// Test support: catches the process log's lines while it lives.
#include <memory>
#include <string>
#include <vector>

#include "log/destination.h"
#include "log/log.h"
#include "log/log_test_util.h"

namespace zr::agents::proto::tcp::sniffer::fixtures {

class LogLines {
 public:
  LogLines() : sink_(std::make_shared<log::Sink>()) { log::OutputLogger().SetOutput(sink_, 0); }
  ~LogLines() {
    log::OutputLogger().SetOutput(std::make_shared<log::StderrDestination>(),
                                  log::LineWriter::kDate | log::LineWriter::kTime);
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // The texts of the lines of one level ("WARN"), without the level tag and process id.
  std::vector<std::string> Texts(const std::string& level) {
    std::vector<std::string> out;
    const std::string tag = "[" + level + "] ";
    for (std::string w : sink_->Writes()) {
      if (w.rfind(tag, 0) != 0) continue;
      w.erase(0, tag.size());
      if (w.rfind("pid[", 0) == 0) w.erase(0, w.find("] ") + 2);
      if (!w.empty() && w.back() == '\n') w.pop_back();
      out.push_back(w);
    }
    return out;
  }

 private:
  std::shared_ptr<log::Sink> sink_;
};

}  // namespace zr::agents::proto::tcp::sniffer::fixtures
