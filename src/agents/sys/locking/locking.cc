#include "agents/sys/locking/locking.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "log/log.h"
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
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
  if (fd < 0) return Err("open " + path + ": " + ErrnoText(errno));
  heldFd = fd;
  return LockFile_NoBlock(fd);
}

int HeldDescriptor() { return heldFd; }

}  // namespace zr::agents::sys::locking
