#pragma once
// The single-instance lock: an exclusive, non-blocking advisory lock (flock) on an empty file in
// the lock directory, held until the process ends. The descriptor is close-on-exec, so a helper
// program the agent starts never keeps the lock alive after the agent is gone.
#include <string>

#include "platform/error.h"

namespace zr::agents::sys::locking {

// Creates dir (mode 0755, parents too; a failure is a FATAL line "error creating locking
// directory (%s): %s" and status 1), opens dir/name read-only, created with mode 0400, and locks
// it. The open file is kept for the rest of the process's life. The error says why the lock was
// not taken: the open's error or the lock's ("resource temporarily unavailable" when another
// process holds it).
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
