#pragma once
// Fixtures of the log's tests: a destination that records each write (the shared one), a fake clock at a known
// time in UTC, and a temporary directory.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.h"
#include "platform/sync/lock.h"
#include "testing/log_sink.h"
#include "testing/temp_dir.h"

namespace zr::log {

using Sink = ::zr::testing::LogSink;

// Holds its first write until released.
struct BlockingSink : Destination {
  Result<std::size_t> Write(std::string_view bytes) override {
    entered.set_value();
    release.get_future().wait();
    return bytes.size();
  }
  std::promise<void> entered;
  std::promise<void> release;
};

using ::zr::testing::TempDir;

inline std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// 2021-03-04 05:06:07 UTC.
inline constexpr platform::clock::Time kStart =
    platform::clock::Time(std::chrono::sys_days(std::chrono::year(2021) / 3 / 4).time_since_epoch() +
                          std::chrono::hours(5) + std::chrono::minutes(6) + std::chrono::seconds(7));
inline constexpr const char* kStamp = "2021/03/04 05:06:07";

// Every test starts at level INFO, writing to a Sink with date and time, on a fake clock in UTC.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    SetClock(clock_);
    OutputLogger().SetOutput(sink_, LineWriter::kDate | LineWriter::kTime);
    SetLevel(INFO);
  }
  void TearDown() override {
    OutputLogger().SetOutput(std::make_shared<StderrDestination>(), LineWriter::kDate | LineWriter::kTime);
    SetLevel(INFO);
    SetClock(platform::clock::Real());
  }

  platform::clock::FakeClock clock_{kStart};
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

}  // namespace zr::log
