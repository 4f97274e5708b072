#pragma once
// Log calls of the decoder: debug lines cost one level test while disabled (their arguments are
// not even evaluated).
#include "log/log.h"

namespace zr::agents::proto::pgsql::logx {

inline bool DebugOn() { return ::zr::log::Enabled(::zr::log::DEBUG); }
using ::zr::log::Printf;
using ::zr::log::Warnf;

}  // namespace zr::agents::proto::pgsql::logx

#define PG_DEBUGF(...) ZR_DEBUGF(__VA_ARGS__)
