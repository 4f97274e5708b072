/*
 * Keeps one close-on-exec copy of descriptor 2, numbered 3 or higher.
 */
#include "agents/snifferagent/stderr.h"

#include <fcntl.h>

namespace zr::agents::snifferagent {

namespace {
int kept = -1;
}  // namespace

void KeepOriginalStderr() {
  if (kept < 0) kept = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
}

int OriginalStderr() { return kept; }

}  // namespace zr::agents::snifferagent
