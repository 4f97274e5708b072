#pragma once
// Log calls of the decoder. Debug lines are tested against the level before anything is
// formatted, so a disabled debug line costs one comparison.
// TEMPORARY: no-op until the process logger lands.
#include <string_view>

namespace zr::agents::proto::pgsql::logx {

inline bool DebugOn() { return false; }
template <class... A>
void Debugf(std::string_view, const A&...) {}
template <class... A>
void Printf(std::string_view, const A&...) {}
template <class... A>
void Warnf(std::string_view, const A&...) {}

}  // namespace zr::agents::proto::pgsql::logx

#define PG_DEBUGF(...)                                                         \
  do {                                                                         \
    if (::zr::agents::proto::pgsql::logx::DebugOn())                           \
      ::zr::agents::proto::pgsql::logx::Debugf(__VA_ARGS__);                   \
  } while (0)
