/*
 * Routes warning and info lines, formatted with Go-style verbs, either to a sink a test installs
 * or to stderr with the level in brackets; Debugf drops its arguments.
 */
#pragma once
// Temporary stand-in for the process log until it lands; same operation names and Go formats.
#include <functional>
#include <iostream>
#include <mutex>
#include <string>

#include "platform/gofmt/gofmt.h"

namespace zr::agents::proto::pcap::logshim {

// Tests may catch the lines ("WARN", text).
inline std::function<void(const std::string&, const std::string&)>& Sink() {
  static std::function<void(const std::string&, const std::string&)> s;
  return s;
}
inline std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}
inline void Emit(const std::string& level, std::string text) {
  // Only one trailing newline is removed, so each stderr line ends with just the newline written
  // below.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  // The sink is called with this non-recursive mutex held, so a sink that logs through Emit again
  // would deadlock.
  std::lock_guard lk(SinkMutex());
  if (Sink()) {
    Sink()(level, text);
    return;
  }
  std::cerr << "[" << level << "] " << text << "\n";
}

template <class... A>
void Warnln(const A&... a) {
  Emit("WARN", platform::gofmt::Sprintln(a...));
}
template <class... A>
void Warnf(std::string_view f, const A&... a) {
  Emit("WARN", platform::gofmt::Sprintf(f, a...));
}
template <class... A>
void Printf(std::string_view f, const A&... a) {
  Emit("INFO", platform::gofmt::Sprintf(f, a...));
}
template <class... A>
void Println(const A&... a) {
  Emit("INFO", platform::gofmt::Sprintln(a...));
}
template <class... A>
void Debugf(std::string_view, const A&...) {}

}  // namespace zr::agents::proto::pcap::logshim
