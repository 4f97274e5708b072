/*
 * Keeps one process-wide state for network namespaces: the /proc root, the inode of process 1's
 * namespace and, after a join, the joined pid with descriptors of the joined namespace and of the
 * agent's own. setupNetNamespace tries the join on a throwaway thread, stores both descriptors and
 * starts a detached watchdog. SetDefaultNetNamespace later uses those descriptors to move a
 * calling thread in and back out with setns. Raw gives the state without side effects; S also
 * records the default inode and starts the probes on its first call, so code that runs inside that
 * start uses Raw. The mutable fields are read and written under the state's mutex.
 */
#include "agents/sys/ps/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "agents/sys/ps/state.h"
#include "agents/sys/sys.h"
#include "core/version/version.h"
#include "log/log.h"
#include "platform/panic.h"
#include "platform/strings/strings.h"
#include "platform/task/task.h"

namespace zr::agents::sys::ps {

namespace {

using namespace std::chrono_literals;

// How deep the calling thread is inside SetDefaultNetNamespace entries.
thread_local int enteredDepth = 0;

// The watchdog's clock and exit; tests set their own (guarded by the state's mutex).
platform::clock::Clock* watchdogClock = nullptr;
std::function<void(int)> watchdogExit;

// Runs once, before Raw hands the state out, so LocalHostNames can read the set without the mutex.
// The host name is trimmed and lower-cased to match the lower-cased names compared against it,
// e.g. " MyHost " becomes "myhost".
void InitState(internal::State& s) {
  s.localHostNames = {"",
                      "localhost",
                      "localhost.localdomain",
                      "127.0.0.1",
                      "localhost6",
                      "localhost6.localdomain6",
                      "ip6-localhost",
                      "ip6-loopback",
                      "ip6-localnet",
                      "ip6-mcastprefix",
                      "ip6-allnodes",
                      "ip6-allrouters"};
  char host[256] = {};
  // Passing one byte less than the zeroed buffer keeps its last byte zero, so host stays
  // terminated even if the name is cut short.
  if (gethostname(host, sizeof host - 1) == 0) {
    std::string h(platform::strings::TrimASCIISpace(host));
    std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
    s.localHostNames.insert(h);
  }
}

// Records the inode only once: an inode already set returns early, while 0 lets a later call try
// again. The release is compared as a generic version, so e.g. "2.6.32" stays below "3.0.0" and
// leaves the inode 0, which readers treat as no namespace support. The inode is read with the lock
// released because getNetNamespaceInode calls ProcRoot, which takes the same mutex.
void EnableOn(internal::State& s) {
  {
    platform::sync::MutexLock lk(s.mu);
    if (s.defaultNetNsInode != 0) return;
  }
  auto release = sys::detail::ReadRelease(ProcRoot() + "/sys/kernel/osrelease");
  if (!release) return;
  auto v = core::version::NewGeneric(*release);
  auto min = core::version::NewGeneric("3.0.0");
  if (!v || !min || core::version::Compare(*v, *min) < 0) return;
  const ns_inode inode = getNetNamespaceInode(1);
  platform::sync::MutexLock lk(s.mu);
  s.defaultNetNsInode = inode;
}

// Enters the namespace behind fd on the calling thread.
bool Enter(int fd) { return fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0; }

// Opens the namespace file of the calling thread or of a process.
int OpenNs(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

// Called with the mutex held; setting both to -1 marks them absent for any later close.
void CloseFds(internal::State& s) {
  if (s.joinedFd >= 0) ::close(s.joinedFd);
  if (s.ownFd >= 0) ::close(s.ownFd);
  s.joinedFd = s.ownFd = -1;
}

// Tries the join on a thread of its own, which ends inside the namespace: no thread of the agent
// is left there.
bool TryJoin(int fd) {
  // ok is written by the thread and read only after join, which orders the two accesses.
  bool ok = false;
  std::thread t([&] { ok = ::setns(fd, CLONE_NEWNET) == 0; });
  t.join();
  return ok;
}

}  // namespace

namespace internal {

// A heap object behind a static pointer is never destroyed by static destruction, so threads such
// as the watchdog can still use it while the process exits.
State& Raw() {
  static State* s = [] {
    auto* st = new State();
    InitState(*st);
    return st;
  }();
  return *s;
}

// The first caller records the default inode and starts the probes; callers racing with it wait
// until that is done. EnableOn receives Raw so nothing inside re-enters this call_once.
State& S() {
  static std::once_flag started;
  std::call_once(started, [] {
    EnableOn(Raw());
    StartProbes();
  });
  return Raw();
}

ns_inode DefaultInode() {
  State& s = S();
  platform::sync::MutexLock lk(s.mu);
  return s.defaultNetNsInode;
}

}  // namespace internal

// Uses Raw rather than S, so EnableOn can read the root while S's call_once is still running.
std::string ProcRoot() {
  auto& s = internal::Raw();
  platform::sync::MutexLock lk(s.mu);
  return s.procRoot;
}

const std::set<std::string>& LocalHostNames() { return internal::Raw().localHostNames; }

// Through S the first call has already run EnableOn; this run returns early once an inode is
// recorded.
void EnableNamespaces() { EnableOn(internal::S()); }

ns_inode DefaultNetNsInode() { return internal::DefaultInode(); }

ns_pid JoinedNetNsPid() {
  auto& s = internal::S();
  platform::sync::MutexLock lk(s.mu);
  return s.joinedNetNsPid;
}

// Checks run under the lock, opening and joining without it; the state is written only after a
// successful join, so a failure leaves it unchanged.
bool setupNetNamespace(ns_pid pid, bool logOn) {
  auto& s = internal::S();
  platform::sync::UniqueLock lk(s.mu);
  // pid 0 asks for the agent's own namespace, which cannot be restored once another is joined:
  // after joining 42, setupNetNamespace(0, ...) warns and returns false.
  if (pid == 0) {
    if (s.joinedNetNsPid != 0) {
      const ns_pid joined = s.joinedNetNsPid;
      lk.unlock();
      log::Warnln("Cannot change non-default namespace", joined, "to", 0);
      return false;
    }
    return true;
  }
  if (s.joinedNetNsPid != 0 && s.joinedNetNsPid != pid) throw Panic("setupNetNamespace: tried to join a 2nd namespace");
  if (s.joinedNetNsPid == pid) return true;
  // The root is copied so the path is built from a stable value after the lock is dropped.
  const std::string root = s.procRoot;
  lk.unlock();

  const int fd = OpenNs(root + "/" + std::to_string(pid) + "/ns/net");
  if (fd < 0) {
    log::Warnln("Cannot find net namespace of PID", pid);
    return false;
  }
  // The way back: the namespace of this thread, which is the agent's own (no thread stays in
  // the joined one).
  const int own = OpenNs("/proc/thread-self/ns/net");
  // own is opened on this thread before TryJoin because only TryJoin's own thread moves; this
  // thread is still in the agent's namespace.
  if (own < 0 || !TryJoin(fd)) {
    log::Warnln("Cannot join net namespace of PID", pid);
    ::close(fd);
    if (own >= 0) ::close(own);
    return false;
  }
  if (logOn) log::Println("Joined net namespace of PID", pid);
  lk.lock();
  s.joinedNetNsPid = pid;
  s.joinedFd = fd;
  s.ownFd = own;
  lk.unlock();
  // The watchdog is detached and loops until the pid's namespace file can no longer be read.
  platform::task::Go("pidWatchdog", [pid] { pidWatchdog(pid); }).Detach();
  return true;
}

// No bindings, or bindings without a namespace, mean staying in the agent's namespace, which
// succeeds only while nothing is joined. Otherwise exactly one pid must match, e.g. matches 7 and
// 10 give a warning and false.
bool SetupNetNamespace(const BindingsPtr& bindings) {
  if (!bindings || bindings->GetNamespace().empty()) return setupNetNamespace(0, true);
  const auto pids = getBindingsPIDs(bindings, false);
  if (pids.size() == 1) return setupNetNamespace(pids[0], true);
  if (pids.size() > 1) {
    log::Warnf("Bindings %s match %d>1 PIDs: %v", bindings->String(), pids.size(), pids);
    return false;
  }
  log::Warnln("SetupNetNamespace cannot match bindings", bindings->String());
  return false;
}

// Only the outermost call on a thread calls setns; inner calls only raise enteredDepth. E.g. outer
// enter (depth 1), inner enter (2), inner release (1, no setns), outer release (0, setns back
// through the agent's own descriptor).
std::function<void()> SetDefaultNetNamespace() {
  auto& s = internal::S();
  platform::sync::UniqueLock lk(s.mu);
  if (s.joinedNetNsPid == 0) return [] {};
  if (enteredDepth > 0) {
    enteredDepth++;
    return [] { enteredDepth--; };
  }
  // The descriptors are copied under the lock so setns can run unlocked.
  const int joined = s.joinedFd, own = s.ownFd;
  const ns_pid pid = s.joinedNetNsPid;
  lk.unlock();
  if (!Enter(joined)) {
    log::Warnln("Cannot join net namespace of PID", pid);
    // After a failed entry the depth stays 0 and the release does nothing, so the thread keeps
    // running in its own namespace.
    return [] {};
  }
  enteredDepth = 1;
  return [own] {
    if (--enteredDepth > 0) return;
    if (!Enter(own)) log::Warnln("Cannot return to the agent's net namespace");
  };
}

// The clock and exit are taken once at start, so a later SetWatchdogForTest does not affect a
// watchdog that is already running. getNetNamespaceInode gives 0 once the pid's namespace file
// cannot be stat'ed; the exit then follows 10 s later, at most about 15 s after the file goes.
void pidWatchdog(ns_pid pid) {
  platform::clock::Clock* clock;
  std::function<void(int)> exit;
  {
    auto& s = internal::S();
    platform::sync::MutexLock lk(s.mu);
    clock = watchdogClock ? watchdogClock : &platform::clock::Real();
    exit = watchdogExit ? watchdogExit : [](int status) { platform::task::Exit(status); };
  }
  ZR_DEBUGF("pidWatchdog(%d)", pid);
  for (;;) {
    clock->Sleep(5s);
    if (getNetNamespaceInode(pid) != 0) continue;
    log::Warnln("PID", pid, "disappeared, exiting in 10 seconds");
    clock->Sleep(10s);
    exit(0);
    // Reached when the exit function returns, as a test's exit does.
    return;
  }
}

namespace detail {

// Closing and clearing happen in one locked step; EnableOn runs after unlocking because it takes
// the mutex itself, and finding inode 0 it reads the new root's release and process 1.
void ResetForTest(const std::string& procRoot, std::optional<ns_inode> defaultInode) {
  auto& s = internal::S();
  {
    platform::sync::MutexLock lk(s.mu);
    CloseFds(s);
    s.procRoot = procRoot;
    s.joinedNetNsPid = 0;
    s.defaultNetNsInode = 0;
  }
  if (defaultInode) {
    platform::sync::MutexLock lk(s.mu);
    s.defaultNetNsInode = *defaultInode;
  } else {
    EnableOn(s);
  }
}

// Affects only watchdogs started after this call.
void SetWatchdogForTest(platform::clock::Clock* clock, std::function<void(int)> exit) {
  auto& s = internal::S();
  platform::sync::MutexLock lk(s.mu);
  watchdogClock = clock;
  watchdogExit = std::move(exit);
}

}  // namespace detail

}  // namespace zr::agents::sys::ps
