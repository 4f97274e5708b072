/*
 * Tests the namespace code over a FakeProc tree, with a fake clock and a recording exit given to
 * the watchdog so it never ends the test process. SetUp points the state at the fake tree, and
 * TearDown points it back at /proc with nothing joined. The last test builds a real namespace with
 * unshare and is skipped unless run as root.
 */
#include "agents/sys/ps/netns.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "agents/sys/ps/testing_proc.h"
#include "platform/net/iface.h"
#include "platform/panic.h"
#include "testing/child.h"
#include "testing/log_lines.h"

namespace zr::agents::sys::ps {
namespace {

using namespace std::chrono_literals;
using fixtures::FakeProc;
using zr::testing::LogLines;

// 0 when the file cannot be stat'ed; comparing the value before and after a call tells whether the
// calling thread moved.
ns_inode ThreadNs() {
  struct stat st {};
  if (::stat("/proc/thread-self/ns/net", &st) != 0) return 0;
  return st.st_ino;
}

// A process of container c listening on 0.0.0.0:5432.
void AddServer(FakeProc& proc, int pid, const std::string& ns, const std::string& host) {
  proc.AddProcess(pid, ns);
  proc.Hostname(pid, host);
  proc.Listen(pid, "00000000:1538", 1000 + pid, 3);
}

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::SetWatchdogForTest(&clock_, [this](int status) { exited_ = status; });
    detail::ResetForTest(proc_.root);
  }
  void TearDown() override { detail::ResetForTest("/proc"); }

  FakeProc proc_;
  platform::clock::FakeClock clock_;
  // Written from the watchdog's thread, hence atomic; -1 means the exit has not run.
  std::atomic<int> exited_{-1};
};

// With nothing joined, these calls succeed and SetDefaultNetNamespace returns a release that does
// nothing.
TEST_F(NetnsTest, NoNamespaceIsTheDefault) {
  EXPECT_TRUE(SetupNetNamespace(nullptr));
  EXPECT_TRUE(SetupNetNamespace(ParseBindings("10.0.0.1:5432", false)));
  EXPECT_TRUE(setupNetNamespace(0, true));
  EXPECT_EQ(JoinedNetNsPid(), 0u);
  // Nothing to enter.
  const ns_inode before = ThreadNs();
  SetDefaultNetNamespace()();
  EXPECT_EQ(ThreadNs(), before);
}

TEST_F(NetnsTest, MatchingProcesses) {
  AddServer(proc_, 7, "c1", "0123456789ab");
  AddServer(proc_, 8, "c2", "ba9876543210");
  // Pid 9 has the same host name as 7, but getProcessBindingsNS skips processes in process 1's
  // namespace, so only 7 matches.
  AddServer(proc_, 9, "default", "0123456789ab");  // in process 1's namespace
  const auto want = ParseBindings("HN=0123456789ab@(0.0.0.0:5432)", false);
  EXPECT_EQ(getBindingsPIDs(want, false), std::vector<ns_pid>{7});
  EXPECT_EQ(getBindingsPIDs(ParseBindings("HN=ba9876543210@(0.0.0.0:5432)", false), false), std::vector<ns_pid>{8});
  EXPECT_TRUE(getBindingsPIDs(ParseBindings("HN=0123456789ab@(0.0.0.0:5433)", false), false).empty());

  // The one match is joined; a made-up namespace file cannot be entered.
  LogLines logs(log::INFO);
  // The failed join leaves the state unjoined, so later attempts in this test can still run.
  EXPECT_FALSE(SetupNetNamespace(want));
  EXPECT_TRUE(logs.Has("[WARN] Cannot join net namespace of PID 7"));
  EXPECT_EQ(JoinedNetNsPid(), 0u);

  // A second process in c1 with the same name and listener makes the match ambiguous.
  AddServer(proc_, 10, "c1", "0123456789ab");
  logs.Clear();
  EXPECT_FALSE(SetupNetNamespace(want));
  EXPECT_EQ(logs.Lines(),
            std::vector<std::string>{"[WARN] Bindings HN=0123456789ab@(0.0.0.0:5432) match 2>1 PIDs: [7 10]"});

  logs.Clear();
  EXPECT_FALSE(SetupNetNamespace(ParseBindings("LX=web@(0.0.0.0:5432)", false)));
  EXPECT_EQ(logs.Lines(),
            std::vector<std::string>{"[WARN] SetupNetNamespace cannot match bindings LX=web@(0.0.0.0:5432)"});

  logs.Clear();
  // The fake tree has no directory for 4242, so opening its namespace file fails before any join.
  EXPECT_FALSE(setupNetNamespace(4242, true));
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{"[WARN] Cannot find net namespace of PID 4242"});
}

// Each BlockUntilWaiters waits until the watchdog is asleep, so every Advance lands on a known
// sleep. The first 5 s pass with the file present; once it is removed, the next check logs and
// starts the 10 s wait, and only advancing past that records exit status 0.
TEST_F(NetnsTest, WatchdogEndsTheProcessWhenThePidIsGone) {
  proc_.AddProcess(7, "c1");
  LogLines logs(log::INFO);
  std::thread t([] { pidWatchdog(7); });
  clock_.BlockUntilWaiters(1);
  clock_.Advance(5s);
  clock_.BlockUntilWaiters(1);
  EXPECT_FALSE(logs.Has("disappeared"));
  std::filesystem::remove(proc_.root + "/7/ns/net");
  clock_.Advance(5s);
  clock_.BlockUntilWaiters(1);
  EXPECT_TRUE(logs.Has("[WARN] PID 7 disappeared, exiting in 10 seconds"));
  EXPECT_EQ(exited_.load(), -1);
  clock_.Advance(10s);
  t.join();
  EXPECT_EQ(exited_.load(), 0);
}

// A listener in a network namespace of its own, as a container's server would be.
TEST_F(NetnsTest, JoinsARealNamespaceOnOneThreadOnly) {
  if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs root and unshare";
  std::mt19937_64 rng(std::random_device{}());
  char host[13];
  // A random 12-hex-digit host name, passed as HOSTNAME, gives the server an HN= container name
  // that other processes are unlikely to share.
  std::snprintf(host, sizeof host, "%012llx", static_cast<unsigned long long>(rng() & 0xffffffffffffULL));
  zr::testing::Child server(
      {"/usr/bin/unshare", "-n", "/bin/sh", "-c",
       "ip link set lo up && exec /usr/bin/python3 -c \"import socket,time\n"
       "s=socket.socket()\ns.bind(('127.0.0.1',5432))\ns.listen()\nprint('ready',flush=True)\ntime.sleep(120)\""},
      zr::testing::EnvWith({{"HOSTNAME", host}}));
  // Waits until the listener is bound before /proc is scanned.
  ASSERT_EQ(server.ReadLine(), "ready");

  // Process 1's namespace may be hidden from us; ours is the default one here.
  const ns_inode own = ThreadNs();
  detail::ResetForTest("/proc", own);
  // The join's watchdog waits on a clock that never moves (and outlives the test).
  detail::SetWatchdogForTest(new platform::clock::FakeClock(), [](int) {});
  const std::string ns = std::string("HN=") + host;
  LogLines logs(log::INFO);
  ASSERT_TRUE(SetupNetNamespace(ParseBindings(ns + "@(127.0.0.1:5432)", false)));
  EXPECT_EQ(JoinedNetNsPid(), static_cast<ns_pid>(server.pid()));
  EXPECT_TRUE(logs.Has("Joined net namespace of PID " + std::to_string(server.pid())));
  // The join ran on a throwaway thread, so the test thread is still in its own namespace.
  EXPECT_EQ(ThreadNs(), own);
  const ns_inode theirs = getNetNamespaceInode(server.pid());
  ASSERT_NE(theirs, own);

  // The scope moves only the worker thread; the nested scope's release must leave it inside, where
  // lo is the only interface.
  std::thread worker([&] {
    NetNamespaceScope scope;
    EXPECT_EQ(ThreadNs(), theirs);
    {
      NetNamespaceScope nested;
      EXPECT_EQ(ThreadNs(), theirs);
    }
    EXPECT_EQ(ThreadNs(), theirs);
    auto ifs = platform::net::Interfaces();
    ASSERT_TRUE(ifs);
    ASSERT_EQ(ifs->size(), 1u);
    EXPECT_EQ(ifs->front().Name, "lo");
  });
  worker.join();
  EXPECT_EQ(ThreadNs(), own);

  // A fresh thread's enter and release pair must end in the agent's namespace.
  std::thread back([&] {
    SetDefaultNetNamespace()();
    EXPECT_EQ(ThreadNs(), own);
  });
  back.join();

  // The same pid again is fine; another one is a programming error.
  EXPECT_TRUE(setupNetNamespace(server.pid(), false));
  EXPECT_THROW(setupNetNamespace(server.pid() + 100000, false), Panic);
  EXPECT_FALSE(setupNetNamespace(0, true));
  EXPECT_TRUE(logs.Has("[WARN] Cannot change non-default namespace " + std::to_string(server.pid()) + " to 0"));
}

}  // namespace
}  // namespace zr::agents::sys::ps
