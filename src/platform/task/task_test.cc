/*
 * Runs the task API in the test process and in death-test children. Two tests check a task's name
 * and that a dropped handle leaves its task running. Each kEndCases entry then runs its body in a
 * child process, which must end with the entry's status and write standard error matching its
 * pattern. The cases cover panics in tasks and in RunMain, the panic and flush hooks and their
 * order, stdio flushing, and Exit or ExitAfter whose flush never returns.
 */
#include "platform/task/task.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "platform/chan/chan.h"
#include "platform/panic.h"

namespace zr::platform::task {
namespace {

TEST(TaskTest, GoRunsANamedTask) {
  std::string seen;
  // Sixteen bytes hold the kernel's 15-byte thread name plus its terminating NUL.
  char thread_name[16] = {};
  Task t = Go("sniffer-eth0-long-name", [&] {
    seen = std::string(CurrentName());
    pthread_getname_np(pthread_self(), thread_name, sizeof thread_name);
  });
  EXPECT_EQ(t.Name(), "sniffer-eth0-long-name");
  EXPECT_TRUE(t.Joinable());
  t.Join();
  EXPECT_FALSE(t.Joinable());
  EXPECT_EQ(seen, "sniffer-eth0-long-name");
  // The first 15 bytes of "sniffer-eth0-long-name" are "sniffer-eth0-lo", while CurrentName above
  // kept the whole name.
  EXPECT_STREQ(thread_name, "sniffer-eth0-lo");  // the kernel keeps 15 bytes
}

TEST(TaskTest, DroppedHandleLeavesTheTaskRunning) {
  auto done = chan::Make<int>(1);
  {
    // The handle is destroyed at the closing brace with no Join, and Recv still gets 1, so
    // destroying the handle neither stopped the task nor waited for it.
    Task t = Go("detached", [done] { done->Send(1); });
  }
  EXPECT_EQ(done->Recv(), 1);
}

// Each case runs in a child process, which must end with the status and write what matches.
struct EndCase {
  const char* name;
  void (*body)();
  int status;
  // A regular expression over the child's standard error; an empty one matches anything.
  const char* stderr_matches;
};

void FlushMarker() { std::fputs("flushed\n", stderr); }
// Writes no stack, so the cases' ^…$ anchors show that the default writer did not run as well;
// %.*s is used because the views carry no terminating NUL.
void QuietPanicHook(const PanicInfo& p) {
  std::fprintf(stderr, "hooked [%.*s] %.*s\n", static_cast<int>(p.task.size()), p.task.data(),
               static_cast<int>(p.text.size()), p.text.data());
}

// Join blocks until the task ends the whole process; reaching abort would end the child by a
// signal, and the case's status check would fail.
[[noreturn]] void JoinForever(Task t) {
  t.Join();
  std::abort();  // not reached: the task ends the process
}

const EndCase kEndCases[] = {
    {"PanicInTask", [] { JoinForever(Go("worker", [] { throw Panic("boom"); })); }, kPanicStatus,
     "panic: boom\n\ntask worker \\[running\\]:\n\t[^\n]+\\[0x"},
    {"OtherExceptionInTask", [] { JoinForever(Go("worker", [] { throw std::runtime_error("bad state"); })); },
     kPanicStatus, "panic: bad state\n"},
    {"UnknownExceptionInTask", [] { JoinForever(Go("worker", [] { throw 7; })); }, kPanicStatus,
     "panic: unknown exception\n"},
    {"PanicInTaskUsesTheHookThenFlushes",
     [] {
       SetPanicHook(QuietPanicHook);
       SetFlushHook(FlushMarker);
       JoinForever(Go("link", [] { throw Panic("giving up"); }));
     },
     kPanicStatus, "^hooked \\[link\\] giving up\nflushed\n$"},
    {"PanicOnMainTask", [] { RunMain([] { throw Panic("startup failed"); }); }, kMainPanicStatus,
     "panic: startup failed\n\ntask main"},
    {"PanicOnMainTaskGoesToItsCatcher", [] { RunMain([] { throw Panic("late"); }, QuietPanicHook); }, kMainPanicStatus,
     "^hooked \\[main\\] late\n$"},
    {"MainReturns",
     [] {
       SetFlushHook(FlushMarker);
       RunMain([] {});
     },
     0, "^flushed\n$"},
    {"ExitFlushesFirst",
     [] {
       SetFlushHook(FlushMarker);
       Exit(3);
     },
     3, "^flushed\n$"},
    {"ExitFlushesStdio",
     [] {
       static char buf[256];
       // Full buffering on a static buffer keeps "buffered" (which has no line feed) in memory, so
       // it reaches the pattern only if Exit flushes stdio.
       std::setvbuf(stderr, buf, _IOFBF, sizeof buf);
       std::fputs("buffered", stderr);
       Exit(0);
     },
     0, "^buffered$"},
    {"ExitFromATask", [] { JoinForever(Go("stopper", [] { Exit(9); })); }, 9, ""},
    {"ExitWhenTheFlushHangs",
     [] {
       // The hook never returns, so status 4 can only come from Exit's kExitGrace bound.
       SetFlushHook([] {
         std::fputs("stuck\n", stderr);
         for (;;) pause();
       });
       Exit(4);
     },
     4, "^stuck\n$"},
    {"ExitAfterRunsItsFlushFirst",
     [] {
       SetFlushHook(FlushMarker);
       ExitAfter(6, [] { std::fputs("own\n", stderr); });
     },
     6, "^own\nflushed\n$"},
    // A flush of the program's own that blocks (a write into a full pipe) is bounded as well.
    {"ExitAfterWhenItsFlushHangs",
     [] {
       ExitAfter(5, [] {
         std::fputs("stuck\n", stderr);
         for (;;) pause();
       });
     },
     5, "^stuck\n$"},
};

class TaskEndTest : public testing::TestWithParam<EndCase> {};

TEST_P(TaskEndTest, EndsTheProcessWithItsStatus) {
  // The threadsafe style starts each child by running the test binary again, instead of forking a
  // process that already has task threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const EndCase& c = GetParam();
  EXPECT_EXIT(c.body(), testing::ExitedWithCode(c.status), c.stderr_matches);
}

INSTANTIATE_TEST_SUITE_P(Cases, TaskEndTest, testing::ValuesIn(kEndCases),
                         [](const testing::TestParamInfo<EndCase>& i) { return i.param.name; });

}  // namespace
}  // namespace zr::platform::task
