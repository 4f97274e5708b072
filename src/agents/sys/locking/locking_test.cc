#include "agents/sys/locking/locking.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testing/child.h"

namespace zr::agents::sys::locking {
namespace {

namespace fs = std::filesystem;

class LockingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zr-locking-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(LockingTest, MakesDirectoriesAndAnEmptyReadOnlyFile) {
  const std::string lockDir = dir_ + "/a/b";
  ASSERT_TRUE(LockProcess(lockDir, "zr-pgsql-query_42").has_value());
  struct stat st {};
  ASSERT_EQ(::stat(lockDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((lockDir + "/zr-pgsql-query_42").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  EXPECT_EQ(st.st_size, 0);
  // The descriptor does not survive an exec: a helper program never holds the lock.
  const int fd = HeldDescriptor();
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

TEST_F(LockingTest, StaleFileOfAnEndedProcessDoesNotBlock) {
  ASSERT_TRUE(
      testing::Run({"/usr/bin/flock", "-n", dir_ + "/zr-pgsql-query_1", "true"}, testing::EnvWith({})).exit_status ==
      0);
  ASSERT_TRUE(fs::exists(dir_ + "/zr-pgsql-query_1"));
  EXPECT_TRUE(LockProcess(dir_, "zr-pgsql-query_1").has_value());
}

TEST_F(LockingTest, AnotherHolderRefusesTheLockAndOtherNamesStillLock) {
  if (!fs::exists("/usr/bin/flock")) GTEST_SKIP() << "flock(1) missing";
  const std::string path = dir_ + "/zr-pgsql-query_7";
  // The holder writes on until its pipe closes, so it ends with the test instead of outliving it
  // (a long sleep would keep the test's output open).
  testing::Child holder({"/usr/bin/flock", path, "sh", "-c", "echo held; while sleep 0.2; do echo .; done"},
                        testing::EnvWith({}));
  ASSERT_EQ(holder.ReadLine(), "held");
  auto st = LockProcess(dir_, "zr-pgsql-query_7");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "resource temporarily unavailable");
  EXPECT_TRUE(LockProcess(dir_, "zr-pgsql-query_8").has_value());
}

TEST_F(LockingTest, OpenFailureIsFatalAndNotAnotherInstance) {
  // A directory where the file should be: open for reading with O_CREAT fails.
  fs::create_directory(dir_ + "/zr-pgsql-query_9");
  const std::string path = dir_ + "/zr-pgsql-query_9";
  EXPECT_EXIT((void)LockProcess(dir_, "zr-pgsql-query_9"), ::testing::ExitedWithCode(kLockStatus),
              "\\[FATAL\\] .*error opening lock file \\(" + path + "\\): open " + path + ": is a directory");
}

// What another user can do to a lock directory in a shared one such as /run/lock: make it first,
// make it a link, open it to all, or plant the lock file as a link to a file the agent then makes.
TEST_F(LockingTest, PlantedDirectoriesAndLockFilesAreRefused) {
  constexpr uid_t kNobody = 65534;
  const std::string shared = dir_ + "/run-lock";
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string victim = dir_ + "/nologin";
  const std::string name = "zr-pgsql-query_3";
  struct Case {
    std::string what;
    std::function<void(const std::string& lockDir)> plant;
    int status;
    std::string fatal;  // after "[FATAL] pid[N] ", a regular expression
    bool root;
  };
  const std::string lockDir = shared + "/zorvane";
  const std::vector<Case> cases = {
      {"open to all",
       [](const std::string& d) {
         ASSERT_EQ(::mkdir(d.c_str(), 0777), 0);
         ::chmod(d.c_str(), 0777);
       },
       1, "refusing locking directory \\(" + lockDir + "\\): writable by other users \\(mode 0777\\)", false},
      {"sticky and open to all",
       [](const std::string& d) {
         ASSERT_EQ(::mkdir(d.c_str(), 0777), 0);
         ::chmod(d.c_str(), 01777);
       },
       1, "refusing locking directory \\(" + lockDir + "\\): writable by other users \\(mode 1777\\)", false},
      {"group-writable",
       [](const std::string& d) {
         ASSERT_EQ(::mkdir(d.c_str(), 0775), 0);
         ::chmod(d.c_str(), 0775);
       },
       1, "refusing locking directory \\(" + lockDir + "\\): writable by other users \\(mode 0775\\)", false},
      {"made by another user",
       [](const std::string& d) {
         ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
         ASSERT_EQ(::chown(d.c_str(), kNobody, kNobody), 0);
       },
       1, "refusing locking directory \\(" + lockDir + "\\): owned by uid 65534, not by root\n", true},
      {"a link to another user's directory",
       [this](const std::string& d) {
         const std::string theirs = dir_ + "/theirs";
         ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
         ASSERT_EQ(::symlink(theirs.c_str(), d.c_str()), 0);
       },
       1,
       "error opening locking directory \\(" + lockDir + "\\): open " + lockDir +
           ": refusing a symbolic link in a directory writable by other users",
       false},
      {"a lock file planted as a link",
       [&](const std::string& d) {
         ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
         ASSERT_EQ(::symlink(victim.c_str(), (d + "/" + name).c_str()), 0);
       },
       kLockStatus, "refusing lock file \\(" + lockDir + "/" + name + "\\): it is a symbolic link", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.root && ::geteuid() != 0) continue;
    fs::remove_all(lockDir);
    c.plant(lockDir);
    EXPECT_EXIT((void)LockProcess(lockDir, name), ::testing::ExitedWithCode(c.status), "\\[FATAL\\] .*" + c.fatal);
    EXPECT_FALSE(fs::exists(victim));
  }
  // The agent's own directory in the shared one is used, also when it was left from an earlier run.
  fs::remove_all(lockDir);
  EXPECT_TRUE(LockProcess(lockDir, name).has_value());
  EXPECT_TRUE(fs::is_regular_file(lockDir + "/" + name));
}

TEST_F(LockingTest, NonBlockingDescriptorAndBadDescriptor) {
  const std::string path = dir_ + "/f";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0400);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(LockFile_NoBlock(fd).has_value());
  EXPECT_FALSE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  ::close(fd);
  auto bad = LockFile_NoBlock(-1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "bad file descriptor");
}

TEST_F(LockingTest, UncreatableDirectoryIsFatal) {
  // A path below a regular file cannot be made, not even by root.
  const std::string file = dir_ + "/plain";
  ASSERT_TRUE(std::fopen(file.c_str(), "w") != nullptr);
  EXPECT_EXIT((void)LockProcess(file + "/sub", "x"), ::testing::ExitedWithCode(1),
              "error creating locking directory \\(" + file + "/sub\\): mkdir " + file + ": not a directory");
}

}  // namespace
}  // namespace zr::agents::sys::locking
