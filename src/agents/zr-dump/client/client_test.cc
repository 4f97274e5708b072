/*
 * Tests CheckExePermissions on a throw-away file in a fresh temporary directory. A table of modes
 * is checked in lenient and strict form, then come the failures for a missing path, a directory
 * and a foreign owner, and the acceptance of a symbolic link. SetUp gives each test its own
 * directory and TearDown removes it, so the cases of one test share the same file and only its
 * mode changes between them.
 */
#include "agents/zr-dump/client/client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace zr::agents::zr_dump::client {
namespace {

namespace fs = std::filesystem;

class CheckExeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the template is a writable
    // std::string handed over through data().
    std::string tmpl = (fs::temp_directory_path() / "zrdump.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    exe_ = dir_ + "/zr-dump";
    // Only the file's existence, type, owner and mode matter to these checks; its content is never
    // run.
    std::ofstream(exe_) << "#!/bin/sh\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_, exe_;
};

TEST_F(CheckExeTest, PermissionBits) {
  const struct {
    unsigned mode;
    bool strict;
    const char* err;  // nullptr: accepted; else the end of the message
  } cases[] = {
      {0754, false, nullptr},
      {0500, false, nullptr},
      {0554, false, nullptr},
      {0700, false, nullptr},
      {04754, false, nullptr},  // set-user-id is not looked at
      {0775, false, "are \"rwxrwxr-x\" and that's more permissive than \"rwxr-xr--\""},
      {0755, false, "are \"rwxr-xr-x\" and that's more permissive than \"rwxr-xr--\""},
      {0756, false, "are \"rwxr-xrw-\" and that's more permissive than \"rwxr-xr--\""},
      {0500, true, nullptr},
      {0550, true, "are \"r-xr-x---\" and expected \"r-x------\""},
      {0700, true, "are \"rwx------\" and expected \"r-x------\""},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(exe_.c_str(), c.mode), 0);
    auto st = CheckExePermissions(exe_, c.strict);
    if (c.err == nullptr) {
      EXPECT_TRUE(st) << std::oct << c.mode << ": " << st.error().Text();
      continue;
    }
    // A refused mode must fail, and its message must be the quoted path followed by the case's
    // text.
    ASSERT_FALSE(st) << std::oct << c.mode;
    EXPECT_EQ(st.error().Text(), "File permissions for \"" + exe_ + "\" " + c.err);
  }
}

TEST_F(CheckExeTest, PathOwnerAndType) {
  auto st = CheckExePermissions(dir_ + "/missing", false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "Could not stat() file \"" + dir_ + "/missing\": stat " + dir_ + "/missing: no such file or directory");

  // The directory gets a mode the lenient check accepts for a file, so the expected error isolates
  // the type check.
  ASSERT_EQ(::chmod(dir_.c_str(), 0750), 0);
  st = CheckExePermissions(dir_, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "File \"" + dir_ + "\" is not a regular file");

  // A link is followed to the program it names.
  ASSERT_EQ(::chmod(exe_.c_str(), 0750), 0);
  fs::create_symlink(exe_, dir_ + "/link");
  EXPECT_TRUE(CheckExePermissions(dir_ + "/link", false));

  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  // Running as root, the effective user is 0, so user 12345 is neither root nor the agent's user,
  // hence "user 0" in the expected text.
  ASSERT_EQ(::chown(exe_.c_str(), 12345, 0), 0);
  st = CheckExePermissions(exe_, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "File \"" + exe_ + "\" is owned by user 12345 and expected root or user 0");
}

}  // namespace
}  // namespace zr::agents::zr_dump::client
