#pragma once
// Files in directories that other users may write (shared run, lock, log and temporary
// directories). Such a directory lets them plant a symbolic link, a hard link or a file of their
// own where this process means to create or append to its file, so there every open refuses what
// it did not make itself.
#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

namespace zr::platform::files {

// True when a user other than root, this process's effective user and also may add, remove or
// rename entries of the directory st describes: another user owns it, or its group or everyone
// may write it (the sticky bit does not help: whoever made an entry first owns it).
bool WritableByOthers(const struct stat& st, uid_t also = 0);

// The directory part of path ("." when there is none, "/" for the root) and its last element,
// trailing slashes dropped.
std::pair<std::string, std::string> SplitPath(const std::string& path);

// The outcome of OpenGuarded: the descriptor, or the errno of a failed system call, or the reason
// of a refusal.
struct Opened {
  int fd = -1;
  int err = 0;
  std::string refused;
};

// Opens path's last element with flags (O_CLOEXEC added) and mode, relative to a descriptor of its
// directory. In a directory other users may write, a symbolic link is refused without being
// followed, and unless flags hold O_DIRECTORY so is anything but a regular file of this process's
// effective user with a single link; that open never waits on a FIFO. Elsewhere links are followed
// as by open(2).
Opened OpenGuarded(const std::string& path, int flags, mode_t mode = 0);

// The status of the directory dir when it and every directory above it (symbolic links resolved
// one by one, each checked where it lies) can be written by no user but root, this process's
// effective user and also; none otherwise, or when dir cannot be resolved.
std::optional<struct stat> StatUnsharedDirectory(const std::string& dir, uid_t also);

}  // namespace zr::platform::files
