/*
 * Checks that the file at a path is a regular file owned by root or the effective user, with
 * permission bits exactly r-x------ in strict mode or within rwxr-xr-- otherwise. The first check
 * that fails returns its message.
 */
#include "agents/zr-dump/client/client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/os/os.h"
#include "platform/gofmt/gofmt.h"

namespace zr::agents::zr_dump::client {

namespace {

constexpr std::string_view kStrict = "r-x------";
constexpr std::string_view kLenient = "rwxr-xr--";

}  // namespace

std::string PermissionText(unsigned mode) {
  static constexpr char kLetters[] = "rwx";
  std::string s(9, '-');
  for (int i = 0; i < 9; i++) {
    // Bit 0400 shifted right by i maps the nine permission bits to letters, so 0750 gives
    // "rwxr-x---"; setuid and file type bits are ignored.
    if (mode & (0400u >> i)) s[i] = kLetters[i % 3];
  }
  return s;
}

Status CheckExePermissions(const std::string& path, bool strict) {
  using platform::gofmt::Sprintf;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Err(Sprintf("Could not stat() file %q: %s", path, core::os::PathError("stat", path, errno).Text()));
  }
  // Whoever may replace the program runs code as the agent.
  if (!S_ISREG(st.st_mode)) return Err(Sprintf("File %q is not a regular file", path));
  const uid_t euid = ::geteuid();
  if (st.st_uid != 0 && st.st_uid != euid) {
    return Err(Sprintf("File %q is owned by user %d and expected root or user %d", path, st.st_uid, euid));
  }
  const std::string perms = PermissionText(st.st_mode);
  if (strict) {
    if (perms != kStrict) return Err(Sprintf("File permissions for %q are %q and expected %q", path, perms, kStrict));
    return {};
  }
  for (size_t i = 0; i < perms.size(); i++) {
    // Any bit set where the bound has '-' fails, such as group write in "rwxrwxr--"; fewer bits
    // than the bound pass.
    if (perms[i] != '-' && kLenient[i] == '-') {
      return Err(Sprintf("File permissions for %q are %q and that's more permissive than %q", path, perms, kLenient));
    }
  }
  return {};
}

}  // namespace zr::agents::zr_dump::client
