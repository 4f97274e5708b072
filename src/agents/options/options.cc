/*
 * Reports whether the supervisor variable holds any non-empty text, rereading it on each call but
 * logging only the first answer.
 */
#include "agents/options/options.h"

#include <cstdlib>
#include <mutex>

#include "log/log.h"

namespace zr::agents::options {

bool IsSupervisorChild() {
  const char* v = std::getenv(kSupervisorVariable);
  const bool child = v != nullptr && *v != '\0';
  static std::once_flag logged;
  std::call_once(logged, [child] { log::Debugf("IsSupervisorChild %v", child); });
  return child;
}

}  // namespace zr::agents::options
