#pragma once
// Fixtures of the filter tests: an event with every field settable, times at whole seconds, and
// a log sink at DEBUG.
#include <chrono>
#include <memory>

#include "agents/dbagent/testing_event.h"
#include "agents/queryagent/filter/filter.h"
#include "log/log.h"
#include "log/testing_log.h"

namespace zr::agents::queryagent::filter::testing {

using dbagent::testing::FakeEvent;

// 2021-01-01T00:00:00Z plus s seconds and ns nanoseconds.
inline Time At(int64_t s, int64_t ns = 0) {
  return Time(std::chrono::seconds(1609459200 + s)) + std::chrono::nanoseconds(ns);
}

inline FakeEvent Query(uint64_t id, std::string text = "select 1") {
  FakeEvent e;
  e.id = id;
  e.text = std::move(text);
  return e;
}

// Points the log at a sink at DEBUG for the fixture's life.
struct DebugLog {
  DebugLog() : sink(std::make_shared<log::Sink>()), old(log::Level()) {
    log::OutputLogger().SetOutput(sink, 0);
    log::SetLevel(log::DEBUG);
  }
  ~DebugLog() { log::SetLevel(old); }
  bool Has(std::string_view text) const {
    for (const auto& w : sink->Writes()) {
      if (w.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::shared_ptr<log::Sink> sink;
  log::LogLevel old;
};

}  // namespace zr::agents::queryagent::filter::testing
