/*
 * Opens files and checks directory chains so that an entry another user could have planted is
 * neither followed nor written. WritableByOthers judges a directory as shared from its owner and
 * mode. OpenGuarded opens the directory once with O_PATH, judges it, opens the last element
 * relative to that descriptor and checks the opened file with fstat. StatUnsharedDirectory walks a
 * path from the root one element at a time, calling lstat on each and resolving symbolic links
 * itself, so every directory and link on the way is judged where it lies.
 */
#include "platform/files/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <vector>

namespace zr::platform::files {

namespace {

constexpr const char* kShared = " in a directory writable by other users";
// As the kernel's limit on links followed while resolving one path.
constexpr int kMaxLinks = 40;

// Splits on '/' and drops empty elements: "/a//b/" gives {"a", "b"}; "." and ".." are kept for the
// caller.
std::vector<std::string> Elements(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    const size_t j = path.find('/', i);
    const size_t end = j == std::string::npos ? path.size() : j;
    if (end > i) out.push_back(path.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// Keeps a single slash after the root: Join("/", "a") is "/a", not "//a".
std::string Join(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

// Gives the lexical parent of a resolved absolute path: "/a/b" gives "/a", and both "/a" and "/"
// give "/", so ".." at the root stays there.
std::string Parent(const std::string& dir) {
  const size_t slash = dir.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

}  // namespace

bool WritableByOthers(const struct stat& st, uid_t also) {
  // Ownership is checked first: a directory owned by another user counts as shared even at mode
  // 0755, because its owner can change the mode.
  if (st.st_uid != 0 && st.st_uid != ::geteuid() && st.st_uid != also) return true;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

std::pair<std::string, std::string> SplitPath(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return {".", p};
  if (p == "/") return {"/", ""};
  return {slash == 0 ? "/" : p.substr(0, slash), p.substr(slash + 1)};
}

Opened OpenGuarded(const std::string& path, int flags, mode_t mode) {
  Opened o;
  const auto [dir, base] = SplitPath(path);
  if (base.empty()) {
    // The root directory, or an empty path: nothing above it to check.
    o.fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (o.fd < 0) o.err = errno;
    return o;
  }
  // The same directory descriptor is judged and then used by openat, so renaming the path between
  // the two steps cannot swap in another directory.
  const int dfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    o.err = errno;
    return o;
  }
  struct stat ds {};
  if (::fstat(dfd, &ds) != 0) {
    o.err = errno;
    ::close(dfd);
    return o;
  }
  const bool shared = WritableByOthers(ds);
  const bool wantDir = (flags & O_DIRECTORY) != 0;
  int f = flags | O_CLOEXEC;
  if (shared) {
    // O_NOFOLLOW makes a final symbolic link fail the open (with O_PATH it opens the link itself).
    // O_NONBLOCK makes a FIFO without a reader fail with ENXIO or return at once instead of
    // blocking, and O_NOCTTY keeps a terminal from becoming the controlling one.
    f |= O_NOFOLLOW;
    if (!wantDir) f |= O_NONBLOCK | O_NOCTTY;
  }
  const int fd = ::openat(dfd, base.c_str(), f, mode);
  if (fd < 0) {
    o.err = errno;
    struct stat ls {};
    // When the failed name is a link, as with the ELOOP that O_NOFOLLOW gives, a refusal is
    // reported instead of an errno; with O_CREAT a dangling link fails the same way, so nothing is
    // created at its target.
    if (shared && ::fstatat(dfd, base.c_str(), &ls, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(ls.st_mode)) {
      o.err = 0;
      o.refused = std::string("refusing a symbolic link") + kShared;
    }
    ::close(dfd);
    return o;
  }
  ::close(dfd);
  if (shared) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      o.err = errno;
    } else if (S_ISLNK(st.st_mode)) {  // O_PATH with O_NOFOLLOW opens the link itself
      o.refused = std::string("refusing a symbolic link") + kShared;
    } else if (!wantDir && !S_ISREG(st.st_mode)) {
      o.refused = std::string("refusing a file that is not a regular file") + kShared;
    } else if (!wantDir && st.st_uid != ::geteuid()) {
      o.refused = "refusing a file of uid " + std::to_string(st.st_uid) + kShared;
    } else if (!wantDir && st.st_nlink != 1) {
      o.refused = "refusing a file with " + std::to_string(st.st_nlink) + " links" + kShared;
    }
    if (o.err != 0 || !o.refused.empty()) {
      ::close(fd);
      return o;
    }
    // O_NONBLOCK was added only for the open; it is cleared unless the caller asked for it, so
    // reads and writes block as usual.
    if (!wantDir && (flags & O_NONBLOCK) == 0) {
      const int fl = ::fcntl(fd, F_GETFL);
      if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
  }
  o.fd = fd;
  return o;
}

std::optional<struct stat> StatUnsharedDirectory(const std::string& dir, uid_t also) {
  if (dir.empty()) return std::nullopt;
  std::string start = dir;
  if (start[0] != '/') {
    // getcwd with a null buffer and size 0 allocates its result, which is freed below.
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) return std::nullopt;
    start = std::string(cwd) + "/" + start;
    ::free(cwd);
  }
  struct stat st {};
  // The root is judged first because the walk starts from it and never calls lstat on "/"
  // otherwise.
  if (::lstat("/", &st) != 0 || WritableByOthers(st, also)) return std::nullopt;
  const std::vector<std::string> first = Elements(start);
  std::deque<std::string> todo(first.begin(), first.end());
  std::string cur = "/";  // resolved, every directory on it checked
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      // ".." is applied to cur lexically, which is sound because cur contains no symbolic links;
      // the lstat keeps st on cur in case ".." is the last element.
      cur = Parent(cur);
      if (::lstat(cur.c_str(), &st) != 0) return std::nullopt;
      continue;
    }
    const std::string next = Join(cur, name);
    if (::lstat(next.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) {
      // The link lies in cur, which no one else may write; its target is checked in turn.
      if (++links > kMaxLinks) return std::nullopt;
      // st_size is the length of the target, or 0 for some links, in which case 256 is tried. The
      // spare byte tells a complete read apart from a target that grew since lstat, which is
      // refused.
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
      const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n <= 0 || static_cast<size_t>(n) >= target.size()) return std::nullopt;
      target.resize(static_cast<size_t>(n));
      const std::vector<std::string> parts = Elements(target);
      // The target's elements go in front of the remaining ones, so a relative target resolves
      // from cur, the link's directory: "peer/sub/.." in base leads to base/peer/sub and then
      // base/peer.
      todo.insert(todo.begin(), parts.begin(), parts.end());
      if (target[0] == '/') {
        cur = "/";
        if (::lstat(cur.c_str(), &st) != 0) return std::nullopt;
      }
      continue;
    }
    // A non-directory in the middle of the path, or a directory others may write, ends the walk
    // with none.
    if (!S_ISDIR(st.st_mode) || WritableByOthers(st, also)) return std::nullopt;
    cur = next;
  }
  // st is the status of cur: the last directory reached (or the root, or a parent after "..").
  return st;
}

}  // namespace zr::platform::files
