#include "agents/prof/prof.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

#include "agents/prof/profile.h"
#include "platform/chan/chan.h"
#include "platform/clock/clock.h"
#include "platform/sync/annotations.h"
#include "platform/sync/lock.h"
#include "testing/child.h"

namespace zr::agents::prof {

// Outside the anonymous namespace: an exported symbol names its frames in the profile. noipa keeps
// the optimiser from calling a local clone (BurnCPUForProfile.constprop) that has no exported name.
[[gnu::noipa]] uint64_t BurnCPUForProfile(uint64_t n) {
  volatile uint64_t x = 1;
  for (uint64_t i = 0; i < n; i++) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
  return x;
}

namespace {

TEST(ParseOption, Errors) {
  struct Case {
    std::string option;
    std::string want;  // error text, empty when accepted
  };
  const Case cases[] = {
      {"cpu/30s", ""},
      {"goroutine/1s", ""},
      {"cpu", "prof: option 'cpu' isn't type/duration"},
      {"cpu/30s/x", "prof: option 'cpu/30s/x' isn't type/duration"},
      {"cpu/30", "prof: bad duration in option 'cpu/30': time: missing unit in duration \"30\""},
      {"cpu/999ms", "prof: period in option 'cpu/999ms' is below 1s"},
      {"cpu/-5s", "prof: period in option 'cpu/-5s' is below 1s"},
      {"cpu/0s", "prof: period in option 'cpu/0s' is below 1s"},
      {"CPU/30s", "prof: bad profile type in option 'CPU/30s'"},
      {"allocs/30s", "prof: bad profile type in option 'allocs/30s'"},
  };
  for (const Case& c : cases) {
    auto o = ParseOption(c.option);
    EXPECT_EQ(o ? std::string() : o.error().Text(), c.want) << c.option;
  }
}

// The raw text of `go tool pprof` over a profile, or nullopt without go.
std::optional<std::string> PprofRaw(const std::string& gz) {
  if (!std::filesystem::exists("/usr/bin/go") && !std::filesystem::exists("/usr/lib/go/bin/go")) return std::nullopt;
  char dir[] = "/tmp/zr-prof-XXXXXX";
  if (!::mkdtemp(dir)) return std::nullopt;
  const std::string path = std::string(dir) + "/p.pb.gz";
  std::ofstream(path, std::ios::binary) << gz;
  auto env = testing::EnvWith({{"HOME", std::string(dir)},
                               {"GOCACHE", std::string(dir) + "/cache"},
                               {"GOFLAGS", "-mod=mod"},
                               {"GOPROXY", "off"},
                               {"PPROF_TMPDIR", std::string(dir)}});
  auto r =
      testing::Run({"/usr/bin/go", "tool", "pprof", "-raw", "-symbolize=none", path}, env, std::chrono::seconds(300));
  std::filesystem::remove_all(dir);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return r.out;
}

class Recorder {
 public:
  Status Send(const std::string& kind, const std::string& body) {
    platform::sync::MutexLock l(mu_);
    sent_.emplace_back(kind, body);
    return {};
  }
  std::vector<std::pair<std::string, std::string>> Sent() {
    platform::sync::MutexLock l(mu_);
    return sent_;
  }

 private:
  platform::sync::BlockingMutex mu_;
  std::vector<std::pair<std::string, std::string>> sent_ GUARDED_BY(mu_);
};

TEST(Profile, CPUProfileHoldsRealSamplesThatPprofReads) {
  platform::clock::FakeClock clock;
  Recorder rec;
  std::optional<Error> result = Error("not run");
  std::thread t(
      [&] { result = detail::RunProfile([&](auto& k, auto& b) { return rec.Send(k, b); }, "cpu/30s", clock, 1); });
  clock.BlockUntilWaiters(1);  // CPU profiling runs and the task sleeps for its period
  // Enough work for many 10 ms CPU ticks whatever the machine's load.
  EXPECT_NE(BurnCPUForProfile(800'000'000), 0u);
  clock.Advance(std::chrono::seconds(30));
  t.join();
  EXPECT_FALSE(result.has_value());
  auto sent = rec.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "cpu");
  ASSERT_GE(sent[0].second.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(sent[0].second[0]), 0x1f);  // gzip
  auto raw = PprofRaw(sent[0].second);
  if (!raw) GTEST_SKIP() << "go missing";
  EXPECT_THAT(*raw, ::testing::HasSubstr("samples/count cpu/nanoseconds"));
  EXPECT_THAT(*raw, ::testing::HasSubstr("BurnCPUForProfile"));
}

// Whether the thread that stores its id in tid is asleep in the kernel within 60 s.
bool SleepsSoon(const std::atomic<pid_t>& tid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (; std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
    if (tid == 0) continue;
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The state follows the name, which is in parentheses and may hold blanks.
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S') return true;
  }
  return false;
}

TEST(Profile, TaskStacksAndOtherKindsAreValidProfiles) {
  // A thread parked in a function of its own shows up with its stack.
  platform::chan::Signal stop;
  std::atomic<pid_t> sleeperTid{0};
  std::thread sleeper([&] {
    sleeperTid = static_cast<pid_t>(::gettid());
    stop.Wait();
  });
  // A loaded machine may not have run the sleeper into its wait yet, and its stack would then be
  // libc's thread start alone: wait until the kernel has it asleep.
  ASSERT_TRUE(SleepsSoon(sleeperTid));
  // The text of `go tool pprof -raw` over one profile of the kind, or nullopt without go.
  auto take = [](const std::string& kind) -> std::optional<std::string> {
    platform::clock::FakeClock clock;
    Recorder rec;
    std::thread t(
        [&] { detail::RunProfile([&](auto& k, auto& b) { return rec.Send(k, b); }, kind + "/1s", clock, 1); });
    clock.BlockUntilWaiters(1);
    clock.Advance(std::chrono::seconds(1));
    t.join();
    auto sent = rec.Sent();
    EXPECT_EQ(sent.size(), 1u) << kind;
    return sent.size() == 1 ? PprofRaw(sent[0].second) : std::nullopt;
  };
  for (const char* kind : {"heap", "block", "mutex", "threadcreate"}) take(kind);
  // A thread that a loaded machine does not run within the lister's wait for it is left out of that
  // listing: a few listings are allowed for the sleeper to show up.
  std::optional<std::string> raw;
  for (int attempt = 0; attempt < 5; ++attempt) {
    raw = take("goroutine");
    if (!raw || raw->find("Wait") != std::string::npos) break;
  }
  if (raw) {
    EXPECT_THAT(*raw, ::testing::HasSubstr("goroutine/count"));
    EXPECT_THAT(*raw, ::testing::HasSubstr("Wait"));  // the sleeper's stack
  }
  stop.Close();
  sleeper.join();
}

TEST(Profile, SendErrorIsLoggedAndTheLoopGoesOn) {
  platform::clock::FakeClock clock;
  int calls = 0;
  std::thread t([&] {
    detail::RunProfile(
        [&](auto&, auto&) {
          calls++;
          return Status(Err("HTTP 500"));
        },
        "heap/1s", clock, 2);
  });
  for (int i = 0; i < 2; i++) {
    clock.BlockUntilWaiters(1);
    clock.Advance(std::chrono::seconds(1));
  }
  t.join();
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace zr::agents::prof
