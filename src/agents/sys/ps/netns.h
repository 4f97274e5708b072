#pragma once
// Joining the network namespace of the database server's container.
//
// The agent's own threads stay in its own namespace: the join is tried on a short-lived thread,
// and afterwards only the operations that list interfaces or open live captures enter the joined
// namespace, on their own thread, for as long as they run (SetDefaultNetNamespace and its
// release, or NetNamespaceScope). A descriptor of each namespace is kept, so the way back never
// depends on /proc.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "agents/sys/ps/bindings.h"
#include "agents/sys/ps/proc.h"
#include "platform/clock/clock.h"

namespace zr::agents::sys::ps {

// Joins the namespace the bindings name (the one process whose container name and listening
// addresses match), or with no namespace confirms the agent's own. False when nothing or
// several processes match, or the join fails.
bool SetupNetNamespace(const BindingsPtr& bindings);
// pid 0: true while no namespace is joined. Another pid: joins its namespace (once; a second,
// different pid is a programming error and panics).
bool setupNetNamespace(ns_pid pid, bool log);

// Enters the joined namespace on the calling thread and returns the function that brings the
// thread back; it must run on the same thread. Nested calls on one thread enter once. While no
// namespace is joined both do nothing.
std::function<void()> SetDefaultNetNamespace();

// SetDefaultNetNamespace for a scope.
class NetNamespaceScope {
 public:
  NetNamespaceScope() : release_(SetDefaultNetNamespace()) {}
  ~NetNamespaceScope() { release_(); }
  NetNamespaceScope(const NetNamespaceScope&) = delete;
  NetNamespaceScope& operator=(const NetNamespaceScope&) = delete;

 private:
  std::function<void()> release_;
};

// Records the inode of process 1's network namespace when the kernel (3.0.0 or later) has them.
void EnableNamespaces();
// 0 when namespaces are not supported.
ns_inode DefaultNetNsInode();
// The process whose namespace was joined, 0 while none.
ns_pid JoinedNetNsPid();

// Ends the process 10 s after the joined process's namespace disappears (checked every 5 s).
void pidWatchdog(ns_pid pid);

// Lower-case local host names: the loopback names and the host's own name.
const std::set<std::string>& LocalHostNames();

namespace detail {
// Tests: run over another /proc tree and start again without namespace state (descriptors
// closed, nothing joined). The inode of the default namespace is taken from the tree's process 1
// unless defaultInode is given.
void ResetForTest(const std::string& procRoot, std::optional<ns_inode> defaultInode = std::nullopt);
// Tests: the watchdog's clock and its exit (the process's Exit by default).
void SetWatchdogForTest(platform::clock::Clock* clock, std::function<void(int)> exit);
}  // namespace detail

}  // namespace zr::agents::sys::ps
