/*
 * Checks HasPrivileges over combinations of mode, euid and status files written to the test's temp
 * directory. Also checks the release reader on text with and without content after the newline.
 */
#include "agents/sys/sys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace zr::agents::sys {
namespace {

std::string WriteFile(const std::string& name, const std::string& text) {
  std::string path = ::testing::TempDir() + "sys_test_" + std::to_string(getpid()) + "_" + name;
  std::ofstream(path) << text;
  return path;
}

TEST(Privileges, Table) {
  const std::string netRaw = WriteFile("netraw", "Name:\tx\nCapInh:\t0000000000000000\nCapEff:\t0000000000002000\n");
  const std::string none = WriteFile("none", "CapEff:\t0000000000000000\n");
  // The first CapEff value doesn't decode, so the second line decides.
  const std::string badThenGood = WriteFile("bad", "CapEff:\tzz\nCapEff:\t0000000000002000\n");
  // "20" decodes to one byte, too short to reach the byte that holds bit 13.
  const std::string oneByte = WriteFile("short", "CapEff:\t20\n");
  struct Case {
    uint8_t mode;
    unsigned euid;
    std::string path;
    bool want;
  };
  // Mode 0 and euid 0 pass without reading the file, while modes 1 and 3 refuse a non-root user
  // even with CAP_NET_RAW.
  const Case cases[] = {
      {0, 1000, "/nonexistent", true},  {1, 0, "/nonexistent", true}, {2, 0, "/nonexistent", true},
      {2, 1000, netRaw, true},          {2, 1000, none, false},       {1, 1000, netRaw, false},
      {3, 1000, netRaw, false},         {2, 1000, badThenGood, true}, {2, 1000, oneByte, false},
      {2, 1000, "/nonexistent", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::HasPrivileges(c.mode, c.euid, c.path), c.want) << int(c.mode) << " " << c.euid << " " << c.path;
  }
  // Only checked when the test itself runs as root.
  if (geteuid() == 0) {
    EXPECT_TRUE(CurrentProcessHasPrivileges(1));
  }
}

TEST(OsRelease, UpToNewline) {
  EXPECT_EQ(*detail::ReadRelease(WriteFile("rel", "6.1.0-18-amd64\nignored")), "6.1.0-18-amd64");
  EXPECT_EQ(*detail::ReadRelease(WriteFile("rel2", "5.10.0")), "5.10.0");
  EXPECT_FALSE(detail::ReadRelease("/nonexistent/osrelease").has_value());
  auto r = GetOsRelease();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->empty());
  EXPECT_EQ(r->find('\n'), std::string::npos);
}

}  // namespace
}  // namespace zr::agents::sys
