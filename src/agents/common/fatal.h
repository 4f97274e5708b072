#pragma once
// The fatal exits of the agent: the line "[FATAL] pid[N] message" (nothing at DISABLED), then the
// end of the process with a chosen status, within 5 s even when writing the line blocks.
#include <string>

#include "log/log.h"
#include "platform/gofmt/gofmt.h"
#include "platform/task/task.h"

namespace zr::agents::common {

inline constexpr int kPanicExitStatus = platform::task::kMainPanicStatus;  // 125

// The operands separated by blanks and ended by a line feed.
template <class... A>
[[noreturn]] void Fatalln(int status, log::detail::Operand first, const A&... rest) {
  log::FatalExit(status, log::Enabled(log::FATAL) ? log::detail::LineText(first, rest...) : std::string(), first.where);
}

// The Go format filled with args.
template <class... A>
[[noreturn]] void Fatalf(int status, log::Format f, const A&... args) {
  log::FatalExit(status, log::Enabled(log::FATAL) ? platform::gofmt::Sprintf(f.text, args...) : std::string(), f.where);
}

// The panic catcher of the main task: the entry point runs its body with
// platform::task::RunMain(body, CatchPanic). A panic reaching it writes "PANIC:", its value and
// its stack as the fatal line and ends the process with status 125.
[[noreturn]] void CatchPanic(const platform::task::PanicInfo& panic);

}  // namespace zr::agents::common
