/*
 * Tests the /proc readers against a FakeProc tree in a temporary directory: container names from a
 * process's environ HOSTNAME or its cgroup docker or lxc path, hex addresses from /proc/net
 * tables, the reading and selection of socket table rows, missing files, the bindings built from a
 * process's listening sockets, and network namespace inodes. Each test builds its tree and then
 * calls detail::ResetForTest with the tree's root, so the readers look there and not at the real
 * /proc.
 */
#include "agents/sys/ps/proc.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "agents/sys/ps/netns.h"
#include "agents/sys/ps/testing_proc.h"
#include "testing/log_lines.h"

namespace zr::agents::sys::ps {
namespace {

using fixtures::FakeProc;
using zr::testing::LogLines;

// 64 hex digits, the length a docker id in a cgroup path must have; a matched id gives the name
// "HN=" plus its first 12 characters, as in the "docker" case.
const std::string kDockerId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(ProcTest, ContainerNames) {
  // The sources are tried in the order environ, docker cgroup, lxc cgroup, and a failed name joins
  // each source's message with "; ". A HOSTNAME must be 12 hex digits after trimming and comes out
  // lowercased. An environ without HOSTNAME reports "not found " with a space before the
  // separator. An lxc path must be /lxc/<id>/system.slice/<unit>, and the id "localhost" or an id
  // with a comma is refused.
  const struct {
    const char* name;
    std::string environ;  // nullptr-like: "-" means no file
    std::string cgroup;
    std::string want;  // the name, or the error text after "!"
  } cases[] = {
      {"hostname", std::string("HOSTNAME=0123456789AB\0", 22), "-", "HN=0123456789ab"},
      {"hostname trimmed", std::string("A=1\0HOSTNAME= abcdef012345 \0", 29), "-", "HN=abcdef012345"},
      {"short hostname", std::string("HOSTNAME=0123456789a\0", 21), "-",
       "!invalid environ.HOSTNAME 0123456789a; cgroup not found"},
      {"hostname not hex", std::string("HOSTNAME=web-server-01\0", 23), "1:devices:/\n",
       "!invalid environ.HOSTNAME web-server-01; /docker/ not found; /lxc/ not found"},
      {"no environ", "-", "-", "!environ not found; cgroup not found"},
      {"docker", std::string("PATH=/\0", 7), "12:pids:/\n4:devices:/docker/" + kDockerId + "\n", "HN=0123456789ab"},
      {"docker 63", std::string("PATH=/\0", 7), "4:devices:/docker/" + kDockerId.substr(1) + "\n",
       "!environ.HOSTNAME not found ; docker id expected len 64: " + kDockerId.substr(1) + "; /lxc/ not found"},
      {"docker not hex", "", "4:devices:/docker/" + std::string(64, 'g') + "\n",
       "!environ.HOSTNAME not found ; docker id invalid hex: " + std::string(64, 'g') + "; /lxc/ not found"},
      {"docker at start", "", ":devices:/docker/" + kDockerId + "\n",
       "!environ.HOSTNAME not found ; /docker/ not found; /lxc/ not found"},
      {"docker hierarchy 0", "", "0:devices:/docker/" + kDockerId + "\n",
       "!environ.HOSTNAME not found ; docker parse LN; /lxc/ not found"},
      {"docker no eol", "", "4:devices:/docker/" + kDockerId,
       "!environ.HOSTNAME not found ; docker parse EOL; /lxc/ not found"},
      {"lxc", "", "3:devices:/lxc/web1/system.slice/postgresql.service\n", "LX=web1"},
      {"lxc localhost", "", "3:devices:/lxc/localhost/system.slice/x.service\n",
       "!environ.HOSTNAME not found ; /docker/ not found; lxc invalid id: localhost suffix: "
       "localhost/system.slice/x.service"},
      {"lxc comma", "", "3:devices:/lxc/a,b/system.slice/x.service\n",
       "!environ.HOSTNAME not found ; /docker/ not found; lxc invalid id: a,b suffix: a,b/system.slice/x.service"},
      {"lxc no slash", "", "3:devices:/lxc/web1\n",
       "!environ.HOSTNAME not found ; /docker/ not found; lxc parse no '/' suffix: web1"},
      {"lxc bad suffix", "", "3:devices:/lxc/web1/user.slice/x\n",
       "!environ.HOSTNAME not found ; /docker/ not found; lxc invalid suffix: web1/user.slice/x"},
      {"lxc bare slice", "", "3:devices:/lxc/web1/system.slice\n",
       "!environ.HOSTNAME not found ; /docker/ not found; lxc invalid suffix: web1/system.slice"},
      {"lxc parse LN", "", "x:devices:/lxc/web1/system.slice/a\n",
       "!environ.HOSTNAME not found ; /docker/ not found; lxc parse LN"},
      {"lxc no eol", "", "3:devices:/lxc/web1/system.slice/a",
       "!environ.HOSTNAME not found ; /docker/ not found; lxc parse EOL"},
  };
  // Each case gets a fresh tree with pid 7, so no file from one case is seen by the next; a field
  // of "-" leaves that file unwritten.
  for (const auto& c : cases) {
    FakeProc proc;
    detail::ResetForTest(proc.root);
    proc.AddProcess(7, "c1");
    if (c.environ != "-") proc.Write("7/environ", c.environ);
    if (c.cgroup != "-") proc.Write("7/cgroup", c.cgroup);
    auto name = getContainerName(7);
    if (c.want[0] == '!') {
      ASSERT_FALSE(name) << c.name;
      EXPECT_EQ(name.error().Text(), c.want.substr(1)) << c.name;
    } else {
      // gtest evaluates the streamed text only when the assertion fails, so error() is never read
      // from a name that is present.
      ASSERT_TRUE(name) << c.name << ": " << name.error().Text();
      EXPECT_EQ(*name, c.want) << c.name;
    }
  }
}

TEST(ProcTest, OldKernelHasNoNamespaces) {
  // A 2.6 release makes namespaces unsupported: even with a valid HOSTNAME and a listener, the
  // name, the bindings and the namespace setup all fail.
  FakeProc proc("2.6.32-754.el6.x86_64\n");
  detail::ResetForTest(proc.root);
  EXPECT_EQ(DefaultNetNsInode(), 0u);
  proc.AddProcess(7, "c1");
  proc.Hostname(7, "0123456789ab");
  proc.Listen(7, "00000000:1538", 100, 3);
  auto name = getContainerName(7);
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().Text(), "no NS support");
  EXPECT_TRUE(getBindingsPIDs(ParseBindings("HN=0123456789ab@(0.0.0.0:5432)", false), false).empty());
  EXPECT_FALSE(SetupNetNamespace(ParseBindings("HN=0123456789ab@(0.0.0.0:5432)", false)));
}

TEST(ProcTest, ParseAddrFromProc) {
  const struct {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"0100007F:1538", "127.0.0.1:5432"},
      {"00000000:1538", "0.0.0.0:5432"},
      {"00000000000000000000000001000000:1538", "[::1]:5432"},
      {"00000000000000000000000000000000:1538", "[::]:5432"},
      {"0000000000000000FFFF00000100007F:1538", "127.0.0.1:5432"},
      {"B80D0120000000000000000001000000:0050", "[2001:db8::1]:80"},
      {"0100007F:FFFF", "127.0.0.1:65535"},
      {"0100007F:10000", nullptr},
      {"0100007F:", nullptr},
      {"0100007F", nullptr},
      {"0100007F:1538:1", nullptr},
      {"0100007:1538", nullptr},
      {"0100007G:1538", nullptr},
      {"01000000:0x15", nullptr},
      {"000000000000:1538", nullptr},
  };
  for (const auto& c : cases) {
    auto a = parseAddrFromProc(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(a) << c.in;
    } else {
      ASSERT_TRUE(a) << c.in;
      EXPECT_EQ(a->String(), c.out);
    }
  }
}

TEST(ProcTest, SocketTableLines) {
  const std::string header = "  sl  local_address rem_address   st\n";
  const std::string row = "0: 0100007F:1538 00000000:0000 0A 0:0 0:0 0 0 0 42 1";
  // After the header come a padded row, a blank line, "0 0", "1: 2 3", a row with one extra field,
  // and a row with no line feed.
  const std::string content = header + "  " + row + "  \n" + "\n" + "0 0\n" + "1: 2 3\n" + row + " 9\n" + row;
  // fmemopen takes a non-const buffer, but the "r" mode only reads it.
  std::FILE* f = fmemopen(const_cast<char*>(content.data()), content.size(), "r");
  ASSERT_NE(f, nullptr);
  LogLines logs(log::INFO);
  auto rows = readSocketsData(f, "tcpfile");
  std::fclose(f);
  ASSERT_EQ(rows.size(), 2u);  // the last line has no line feed
  EXPECT_EQ(rows[0].size(), 11u);
  EXPECT_EQ(rows[0][1], "0100007F:1538");
  EXPECT_EQ(rows[0][9], "42");
  // Surrounding spaces are trimmed, so the padded row splits into 11 fields, and the extra " 9"
  // gives the second row 12.
  EXPECT_EQ(rows[1].size(), 12u);
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_EQ(logs.Lines()[0],
            "[WARN] Error parsing tcpfile line 4 [\"1: 2 3\"]->[1: 2 3] with header [\"  sl  local_address rem_address "
            "  st\"]: <nil>");

  // A row is kept only when every (column, value) pair matches, and a column past the end of a row
  // matches nothing.
  auto sel = SelectSockets(rows, {{3, "0A"}, {9, "42"}});
  EXPECT_EQ(sel.size(), 2u);
  EXPECT_TRUE(SelectSockets(rows, {{3, "01"}}).empty());
  EXPECT_TRUE(SelectSockets(rows, {{40, "x"}}).empty());
  EXPECT_TRUE(SelectSockets({}, {{3, "0A"}}).empty());
}

TEST(ProcTest, MissingTableIsDebugLineAndNoRows) {
  FakeProc proc;
  detail::ResetForTest(proc.root);
  LogLines logs(log::DEBUG);
  // A missing table only gives empty rows and a DEBUG line, while a missing fd directory in
  // getOpenFiles logs at WARN.
  EXPECT_TRUE(getSocketsData(proc.root + "/none").empty());
  EXPECT_TRUE(logs.Has("[DEBUG] Warning: unable to open " + proc.root + "/none : open " + proc.root +
                       "/none: no such file or directory"));
  EXPECT_TRUE(getOpenFiles(99).empty());
  EXPECT_TRUE(
      logs.Has("[WARN] Error opening " + proc.root + "/99/fd:open " + proc.root + "/99/fd: no such file or directory"));
}

TEST(ProcTest, ListenSocketsAndProcessBindings) {
  FakeProc proc;
  detail::ResetForTest(proc.root);
  proc.AddProcess(7, "c1");
  proc.Hostname(7, "0123456789ab");
  proc.Listen(7, "00000000:1538", 100, 3);
  proc.Listen(7, "00000000000000000000000000000000:1538", 101, 4);
  proc.Listen(7, "0100007F:1539", 102, 6);
  proc.Fd(7, 5, "pipe:[7]");
  // A descriptor that is not a socket, or whose socket is in no table, adds no row.
  proc.Fd(7, 8, "socket:[999]");  // not a listening socket
  // Two listening rows with one inode are not used.
  proc.Listen(7, "0200007F:1539", 103, 9);
  // Inode 103 is on two rows, so both are dropped and only the listeners with inodes 100 to 102
  // remain.
  proc.Listen(7, "0300007F:1539", 103, 10);

  auto rows = getListenSockets(7);
  // The rows follow descriptors 3, 4 and 6 of those listeners, not the order of the net/tcp and
  // net/tcp6 files.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][1], "00000000:1538");
  EXPECT_EQ(rows[1][1], "00000000000000000000000000000000:1538");
  EXPECT_EQ(rows[2][1], "0100007F:1539");

  auto b = getProcessBindingsNS(7, false);
  ASSERT_NE(b, nullptr);
  // The text is the container name, then each listener's decoded address in row order.
  EXPECT_EQ(b->String(), "HN=0123456789ab@(0.0.0.0:5432,[::]:5432,127.0.0.1:5433)");

  // Process 1's namespace, no container name, no listening socket: nothing.
  proc.AddProcess(8, "default");
  proc.Hostname(8, "0123456789ab");
  proc.Listen(8, "00000000:1538", 200, 3);
  proc.AddProcess(9, "c2");
  proc.Hostname(9, "");
  proc.Listen(9, "00000000:1538", 300, 3);
  proc.AddProcess(10, "c3");
  proc.Hostname(10, "0123456789ab");
  for (int pid : {8, 9, 10, 11}) EXPECT_EQ(getProcessBindingsNS(pid, false), nullptr) << pid;
}

TEST(ProcTest, NamespaceInode) {
  FakeProc proc;
  detail::ResetForTest(proc.root);
  proc.AddProcess(7, "c1");
  proc.AddProcess(8, "c1");
  proc.AddProcess(9, "");
  // Processes given the same namespace name share one inode through hard links; pid 9 has no
  // ns/net file and a missing pid has no directory, so both give 0.
  EXPECT_NE(getNetNamespaceInode(7), 0u);
  EXPECT_EQ(getNetNamespaceInode(7), getNetNamespaceInode(8));
  EXPECT_NE(getNetNamespaceInode(7), DefaultNetNsInode());
  EXPECT_EQ(getNetNamespaceInode(9), 0u);
  EXPECT_EQ(getNetNamespaceInode(12345), 0u);
}

}  // namespace
}  // namespace zr::agents::sys::ps
