#pragma once
// Package state of host discovery, shared by its files.
#include <mutex>
#include <set>
#include <string>

#include "agents/sys/ps/proc.h"
#include "platform/sync/lock.h"

namespace zr::agents::sys::ps::internal {

struct State {
  platform::sync::BlockingMutex mu;
  std::string procRoot GUARDED_BY(mu) = "/proc";
  bool nsEnabled = false;  // EnableNamespaces has run
  ns_inode defaultNetNsInode = 0;
  ns_pid joinedNetNsPid = 0;
  int joinedFd = -1;  // the joined namespace
  int ownFd = -1;     // the agent's own namespace
  std::set<std::string> localHostNames;
};

// The state object itself, with the local host names (made on first use).
State& Raw();
// The state after the package start: namespaces enabled and the process probes run.
State& S();
// The process probes of the package start (stats.cc).
void StartProbes();

// The default namespace inode, running EnableNamespaces first when needed.
ns_inode DefaultInode();

}  // namespace zr::agents::sys::ps::internal
