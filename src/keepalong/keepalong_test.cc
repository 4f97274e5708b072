#include "keepalong/keepalong.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "platform/panic.h"
#include "platform/task/task.h"

namespace zr::keepalong {
namespace {

using namespace std::chrono_literals;
using platform::clock::FakeClock;

// The driver's defaults: 1 panic per second for 5 s, each panic a log line with its stack.
RunOptions Robust(FakeClock& clock, std::vector<std::string>* lines = nullptr) {
  RunOptions o;
  o.RateLimit = 1;
  o.Timeout = 5s;
  o.PrintStack = lines != nullptr;
  if (lines) o.Logger = [lines](const std::string& l) { lines->push_back(l); };
  o.Clock = &clock;
  return o;
}

TEST(KeepalongTest, ReturnsThePanicsCaught) {
  EXPECT_EQ(keepalong::Run([] {}), 0);
  int calls = 0;
  EXPECT_EQ(keepalong::Run([&] {
              if (++calls <= 3) throw Panic("boom");
            }),
            3);
  calls = 0;
  EXPECT_EQ(keepalong::Run([&] {
              if (++calls <= 2) throw std::runtime_error("any exception counts");
            }),
            2);
}

struct GiveUpCase {
  const char* name;
  Duration timeout;
  Duration gap;         // clock step before each panic
  int panics_per_step;  // panics at the same clock reading
  int64_t gives_up_at;  // the panic that gives up; 0: never within 400 panics
};

TEST(KeepalongTest, GivesUpOnlyAfterTheTimeout) {
  const std::vector<GiveUpCase> cases = {
      // Panics 1-10 warm the average up; the 11th (at 1.1 s) starts the excess; 5 s later, at
      // 6.1 s, the 61st gives up.
      {"every 0.1 s", 5s, 100ms, 1, 61},
      // The second panic of a pair changes nothing; the first at 6.1 s is the 121st.
      {"pairs at one reading", 5s, 100ms, 2, 121},
      {"every 2 s runs forever", 5s, 2s, 1, 0},
      // 30 s: a simple average without warm-up, so the excess starts at the first panic.
      {"timeout 30 s", 30s, 100ms, 1, 301},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    auto opts = Robust(clock);
    opts.Timeout = c.timeout;
    int64_t calls = 0;
    try {
      const int64_t n = keepalong::Run(
          [&] {
            if (++calls > 400) return;
            if ((calls - 1) % c.panics_per_step == 0) clock.Advance(c.gap);
            throw Panic("boom");
          },
          opts);
      EXPECT_EQ(c.gives_up_at, 0) << c.name;
      EXPECT_EQ(n, 400) << c.name;
    } catch (const Panic& p) {
      EXPECT_EQ(calls, c.gives_up_at) << c.name;
      const std::string want = "giving up after " + std::to_string(c.gives_up_at) + " errors at 10.00/sec since 20";
      EXPECT_EQ(p.Text().substr(0, want.size()), want) << c.name << ": " << p.Text();
    }
  }
}

TEST(KeepalongTest, LogsEachPanicWithItsStack) {
  FakeClock clock;
  std::vector<std::string> lines;
  int calls = 0;
  EXPECT_EQ(keepalong::Run(
                [&] {
                  clock.Advance(3s);
                  if (++calls <= 2) throw Panic("boom " + std::to_string(calls));
                },
                Robust(clock, &lines)),
            2);
  ASSERT_EQ(lines.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const std::string head = "[keepalong] boom " + std::to_string(i + 1) + "\n";
    EXPECT_EQ(lines[i].substr(0, head.size()), head);
    EXPECT_GT(lines[i].size(), head.size()) << "no stack";
  }
}

TEST(KeepalongTest, DefaultsAndCopiedOptions) {
  // Without options nothing is logged; timeout 1 s makes the average the latest rate after the
  // warm-up: 10 panics per second then give up once past 1 s of excess.
  FakeClock clock;
  RunOptions opts;
  opts.Clock = &clock;
  int calls = 0;
  try {
    keepalong::Run(
        [&] {
          ++calls;
          if (calls == 1) opts.RateLimit = 1000;  // the runner took a copy: no effect
          clock.Advance(100ms);
          throw Panic("boom");
        },
        opts);
    ADD_FAILURE() << "did not give up";
  } catch (const Panic& p) {
    EXPECT_EQ(calls, 21);  // excess from the 11th at 1.1 s, given up at 2.1 s
  }
}

TEST(KeepalongTest, RetryDelayWaitsOnTheClock) {
  FakeClock clock;
  auto opts = Robust(clock);
  opts.RetryDelay = 1s;
  int calls = 0;
  auto t = platform::task::Go("robust", [&] {
    keepalong::Run(
        [&] {
          if (++calls == 1) throw Panic("once");
        },
        opts);
  });
  clock.BlockUntilWaiters(1);
  EXPECT_EQ(calls, 1);
  clock.Advance(1s);
  t.Join();
  EXPECT_EQ(calls, 2);
}

TEST(KeepalongDeathTest, GivingUpEndsTheProcessWithStatus2) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static FakeClock clock;
        RunOptions o;
        o.RateLimit = 1;
        o.Timeout = 5s;
        o.PrintStack = true;  // to standard error, with date and time
        o.Clock = &clock;
        platform::task::Go("robust", [o] {
          keepalong::Run(
              [] {
                clock.Advance(100ms);
                throw Panic("boom");
              },
              o);
        }).Join();
      },
      ::testing::ExitedWithCode(2),
      "[0-9]+/[0-9]+/[0-9]+ [0-9]+:[0-9]+:[0-9]+ \\[keepalong\\] boom(.|\n)*panic: giving up after 61 errors at "
      "10.00/sec since");
}

}  // namespace
}  // namespace zr::keepalong
