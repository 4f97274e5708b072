/*
 * Tests the io parser on in-memory text, the getdents count on a real temporary directory, the
 * start-up probes on the test's own process, and both counting paths on a forked child whose
 * descriptors are known.
 */
#include "agents/sys/ps/stats.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "agents/sys/ps/netns.h"
#include "agents/sys/ps/testing_proc.h"

namespace zr::agents::sys::ps {
namespace {

Result<ioStats> Parse(const std::string& text) {
  std::FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  // An empty text is read from /dev/null instead, so the parser gets an empty stream.
  if (text.empty()) f = std::fopen("/dev/null", "r");
  auto r = parseIOstats(f);
  std::fclose(f);
  return r;
}

TEST(StatsTest, ParseIOStats) {
  // In the third case rchar takes its later value, "other" is parsed but unused, and "noise", ":
  // 4" and "wchar: " are skipped, so only rchar is set.
  const struct {
    const char* name;
    std::string in;
    ioStats want;
    const char* err;
  } cases[] = {
      {"three keys", "rchar: 1\nwchar: 2\nread_bytes: 3\n", {1, 2, 0, 0, 3, 0, 0}, nullptr},
      {"all keys",
       "rchar: 1\nwchar: 2\nsyscr: 3\nsyscw: 4\nread_bytes: 5\nwrite_bytes: 6\ncancelled_write_bytes: 7\n",
       {1, 2, 3, 4, 5, 6, 7},
       nullptr},
      {"later wins, unknown keys and odd lines pass",
       "rchar: 1\nrchar: 9\nother: 5\nnoise\n: 4\nwchar: \n",
       {9, 0, 0, 0, 0, 0, 0},
       nullptr},
      {"last line without line feed", "rchar: 1\nwchar: 2", {1, 0, 0, 0, 0, 0, 0}, nullptr},
      {"bad value", "wchar: 2\nrchar: x1\n", {}, "strconv.ParseUint: parsing \"x1\": invalid syntax"},
      {"out of range",
       "rchar: 18446744073709551616\n",
       {},
       "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
      {"empty", "", {}, "failed to parse any IO counters"},
      {"no key", "nothing here\n", {}, "failed to parse any IO counters"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    if (c.err) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), c.err) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
}

TEST(StatsTest, DentCount) {
  fixtures::FakeProc dir;
  const std::string d = dir.root + "/dents";
  std::filesystem::create_directory(d);
  auto count = [&] {
    const int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY);
    const uint32_t n = getDentCount(fd);
    ::close(fd);
    return n;
  };
  // An empty directory holds only "." and "..", so the count is 0.
  EXPECT_EQ(count(), 0u);
  for (int i = 0; i < 5; i++) std::ofstream(d + "/f" + std::to_string(i)).put('x');
  EXPECT_EQ(count(), 5u);
  // Enough entries to need several reads of the buffer.
  for (int i = 0; i < 12000; i++) std::ofstream(d + "/a-longer-file-name-" + std::to_string(i));
  // Each of these records takes about 48 bytes, so 12000 of them exceed the 262144-byte buffer and
  // need several getdents64 calls.
  EXPECT_EQ(count(), 12005u);

  const int file = ::open((d + "/f0").c_str(), O_RDONLY);
  // getdents64 fails on a regular file or an invalid descriptor, which gives 0.
  EXPECT_EQ(getDentCount(file), 0u);
  ::close(file);
  EXPECT_EQ(getDentCount(-1), 0u);
}

TEST(StatsTest, OwnProcessProbes) {
  EXPECT_TRUE(UseGetdents());
  EXPECT_TRUE(IOStatsAvailable());
  char buf[512];
  EXPECT_TRUE(ReadIOStats(static_cast<uint32_t>(::getpid()), buf, sizeof buf));
}

TEST(StatsTest, DescriptorCountOfAChild) {
  // A child with descriptors 0, 1, 2 and 100 only.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; fd++) ::dup2(devnull, fd);
    // The pipe's write end moves to 100 so that every other descriptor can be closed, and the byte
    // tells the parent that the closing is done.
    const int report = ::dup2(ready[1], 100);
    ::close_range(3, 99, 0);
    ::close_range(101, ~0u, 0);
    // Now 0, 1, 2 and 100.
    char c = 'x';
    (void)!::write(report, &c, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  for (bool getdents : {true, false}) {
    detail::SetUseGetdentsForTest(getdents);
    // Both paths must count exactly 0, 1, 2 and 100.
    EXPECT_EQ(getFileDescriptorCount(static_cast<uint32_t>(pid)), 4u) << getdents;
  }
  detail::SetUseGetdentsForTest(true);
  // A pid with no /proc entry gives 0.
  EXPECT_EQ(getFileDescriptorCount(999999999), 0u);
  ::kill(pid, SIGKILL);
  int st;
  ::waitpid(pid, &st, 0);
}

}  // namespace
}  // namespace zr::agents::sys::ps
