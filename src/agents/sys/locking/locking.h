#pragma once
// The single-instance lock: an exclusive, non-blocking advisory lock (flock) on an empty file in
// the lock directory, held until the process ends. The descriptor is close-on-exec, so a helper
// program the agent starts never keeps the lock alive after the agent is gone.
#include <string>

#include "platform/error.h"

namespace zr::agents::sys::locking {

// The status of the process that could not take its lock.
inline constexpr int kLockStatus = 5;

// Creates dir (mode 0755, parents too; a failure is a FATAL line "error creating locking
// directory (%s): %s" and status 1), opens dir/name read-only through a descriptor of dir, created
// with mode 0400, and locks it. The open file is kept for the rest of the process's life. The
// error is the lock's ("resource temporarily unavailable" when another process holds it).
//
// A directory that cannot be opened, that is a symbolic link in a directory other users may
// write, that belongs to a user other than root and this process's effective user, or that its
// group or others may write, is a FATAL line saying which, status 1. The lock file is never
// followed as a symbolic link; one ("refusing lock file (%s): it is a symbolic link"), or a lock
// file that cannot be opened ("error opening lock file (%s): %s"), is a FATAL line with status
// kLockStatus.
Status LockProcess(const std::string& dir, const std::string& name);

// An exclusive, non-blocking whole-file lock on fd; a descriptor in non-blocking mode is put back
// into blocking mode first. An invalid descriptor fails ("bad file descriptor").
Status LockFile_NoBlock(int fd);

// The descriptor LockProcess keeps, -1 before it opened one.
int HeldDescriptor();

namespace detail {
// mkdir -p with mode; the error names the first directory that could not be made, as Go does
// ("mkdir /a/b: permission denied").
Status MkdirAll(const std::string& path, unsigned mode);
}  // namespace detail

}  // namespace zr::agents::sys::locking
