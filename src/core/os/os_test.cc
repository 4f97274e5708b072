/*
 * Checks Readlink against real symbolic links in a fresh temporary directory per test: targets
 * whose lengths straddle the doubling buffer sizes 128, 256 and beyond come back whole, and
 * failures produce Go-style texts.
 */
#include "core/os/os.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace zr::core::os {
namespace {

namespace fs = std::filesystem;

class ReadlinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zr_os_testXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ReadlinkTest, TargetsAroundBufferSizes) {
  // 127 fits the first buffer; 128 fills it and needs the second; 200 fits the second, 256 the third.
  for (size_t len : {1, 127, 128, 200, 255, 256, 1000, 4000}) {
    std::string target = "/";
    // Each length gets its own letter and the target is exactly len bytes, so a cut at a buffer
    // boundary shows as a mismatch.
    target.append(len - 1, 'a' + len % 26);
    const auto link = dir_ / ("l" + std::to_string(len));
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << len;
    const auto got = Readlink(link);
    ASSERT_TRUE(got.has_value()) << len << ": " << got.error().Text();
    EXPECT_EQ(*got, target) << len;
  }
}

TEST_F(ReadlinkTest, Errors) {
  const auto missing = (dir_ / "missing").string();
  auto got = Readlink(missing);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "readlink " + missing + ": no such file or directory");

  const auto plain = (dir_ / "plain").string();
  std::ofstream(plain) << "x";
  got = Readlink(plain);
  ASSERT_FALSE(got.has_value());
  // A regular file is not a link, so readlink fails with EINVAL, rendered in lower case.
  EXPECT_EQ(got.error().Text(), "readlink " + plain + ": invalid argument");
}

}  // namespace
}  // namespace zr::core::os
