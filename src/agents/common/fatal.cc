/*
 * Turns a caught main-task panic into the fatal line and exit.
 */
#include "agents/common/fatal.h"

namespace zr::agents::common {

void CatchPanic(const platform::task::PanicInfo& panic) {
  Fatalln(kPanicExitStatus, "PANIC:", panic.text, panic.stack);
}

}  // namespace zr::agents::common
