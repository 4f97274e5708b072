#include "agents/sys/locking/locking.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "log/log.h"
#include "platform/files/files.h"
#include "platform/gofmt/gofmt.h"
#include "platform/syserr.h"

namespace zr::agents::sys::locking {

namespace {
int heldFd = -1;  // written once, on the main task, before any other task starts
}  // namespace

namespace detail {

Status MkdirAll(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Err("mkdir " + path + ": " + ErrnoText(ENOTDIR));
  }
  // Make the parent first, then this one.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st2 = MkdirAll(p.substr(0, slash), mode); !st2) return st2;
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    const int e = errno;
    // Another process may have made it meanwhile.
    if (e == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Err("mkdir " + p + ": " + ErrnoText(e));
  }
  return {};
}

}  // namespace detail

Status LockFile_NoBlock(int fd) {
  if (fd >= 0) {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0 && (fl & O_NONBLOCK)) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  }
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EINTR) return Err(ErrnoText(errno));
  }
}

Status LockProcess(const std::string& dir, const std::string& name) {
  if (auto made = detail::MkdirAll(dir, 0755); !made) {
    log::Fatalf("error creating locking directory (%s): %s", dir, made.error().Text());
  }
  // The directory is opened once and checked: a lock directory that another user made, or may
  // write, would let that user plant the lock file or hold its lock.
  const platform::files::Opened d = platform::files::OpenGuarded(dir, O_PATH | O_DIRECTORY);
  if (d.fd < 0) {
    log::Fatalf("error opening locking directory (%s): open %s: %s", dir, dir,
                d.refused.empty() ? ErrnoText(d.err) : d.refused);
  }
  struct stat st {};
  if (::fstat(d.fd, &st) != 0) log::Fatalf("error opening locking directory (%s): %s", dir, ErrnoText(errno));
  if (const uid_t me = ::geteuid(); st.st_uid != 0 && st.st_uid != me) {
    log::Fatalf("refusing locking directory (%s): owned by uid %d, not by root%s", dir, st.st_uid,
                me == 0 ? std::string() : platform::gofmt::Sprintf(" or uid %d", me));
  }
  if (platform::files::WritableByOthers(st)) {
    log::Fatalf("refusing locking directory (%s): writable by other users (mode %04o)", dir, st.st_mode & 07777);
  }
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  const int fd = ::openat(d.fd, name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0400);
  const int err = errno;
  ::close(d.fd);
  if (fd < 0) {
    // Only a lock held elsewhere means another instance: any other failure is told as it is.
    log::FatalExit(kLockStatus, err == ELOOP
                                    ? platform::gofmt::Sprintf("refusing lock file (%s): it is a symbolic link", path)
                                    : platform::gofmt::Sprintf("error opening lock file (%s): open %s: %s", path, path,
                                                               ErrnoText(err)));
  }
  heldFd = fd;
  return LockFile_NoBlock(fd);
}

int HeldDescriptor() { return heldFd; }

}  // namespace zr::agents::sys::locking
