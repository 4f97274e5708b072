#include "core/os/os.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

namespace zr::core::os {

Error PathError(const std::string& op, const std::string& path, int errnum) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  std::string reason = strerror_r(errnum, buf, sizeof buf);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error(op + " " + path + ": " + reason);
}

Result<std::string> Readlink(const std::string& path) {
  // Start small and double until the target is shorter than the buffer: a full buffer may be cut.
  for (size_t size = 128;; size *= 2) {
    std::vector<char> buf(size);
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return Err(PathError("readlink", path, errno));
    if (static_cast<size_t>(n) < size) {
      std::string target(buf.data(), static_cast<size_t>(n));
      if (const size_t nul = target.find('\0'); nul != std::string::npos) target.resize(nul);
      return target;
    }
  }
}

}  // namespace zr::core::os
