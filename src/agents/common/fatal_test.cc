/*
 * Death tests for the fatal exits. Each case runs in a child process with logging sent to standard
 * error at a chosen level, then checks the exit status and the whole output against a regular
 * expression.
 */
#include "agents/common/fatal.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "platform/panic.h"

namespace zr::agents::common {
namespace {

// One death-test case: the level to set, the call that must not return, and the expected status
// and output.
struct ExitCase {
  const char* name;
  log::LogLevel level;
  std::function<void()> call;
  int status;
  const char* output;  // regular expression over the child's standard error
};
// Gives each parameter its name in gtest output instead of a byte dump.
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class FatalTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(FatalTest, EndsTheProcess) {
  // The threadsafe style re-executes the test binary for the child, which is needed once tasks or
  // threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ExitCase& c = GetParam();
  EXPECT_EXIT(
      {
        log::OutputLogger().SetOutput(std::make_shared<log::StderrDestination>(), 0);
        log::SetLevel(c.level);
        c.call();
      },
      ::testing::ExitedWithCode(c.status), c.output);
}

// The DISABLED cases still expect their status but an empty output. A plain std::runtime_error
// thrown in the main task is reported as "PANIC:" with status 125, the same as a Panic. The fatal
// line ends in a blank and a tab before the stack.
INSTANTIATE_TEST_SUITE_P(
    Exits, FatalTest,
    ::testing::Values(
        ExitCase{"fatalln_info", log::INFO, [] { Fatalln(3, "api-token flag required."); }, 3,
                 "^\\[FATAL\\] pid\\[[0-9]+\\] api-token flag required.\n$"},
        ExitCase{"fatalln_operands", log::WARN, [] { Fatalln(4, "bad proxy", 7, "x"); }, 4,
                 "^\\[FATAL\\] pid\\[[0-9]+\\] bad proxy 7 x\n$"},  // the process id at every level
        ExitCase{"fatalf_error", log::ERROR, [] { Fatalf(7, "cannot fetch %s: %d", "config", 503); }, 7,
                 "^\\[FATAL\\] pid\\[[0-9]+\\] cannot fetch config: 503\n$"},
        ExitCase{"fatalf_disabled", log::DISABLED, [] { Fatalf(9, "no capture privileges"); }, 9, "^$"},
        ExitCase{"main_task_panic", log::INFO, [] { platform::task::RunMain([] { throw Panic("boom"); }, CatchPanic); },
                 125, "^\\[FATAL\\] pid\\[[0-9]+\\] PANIC: boom \t[^\n]+\n(.|\n)*\n$"},  // value, then the stack
        ExitCase{"main_task_exception", log::INFO,
                 [] { platform::task::RunMain([] { throw std::runtime_error("bad state"); }, CatchPanic); }, 125,
                 "^\\[FATAL\\] pid\\[[0-9]+\\] PANIC: bad state \t"},
        ExitCase{"main_task_panic_disabled", log::DISABLED,
                 [] { platform::task::RunMain([] { throw Panic("boom"); }, CatchPanic); }, 125, "^$"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zr::agents::common
