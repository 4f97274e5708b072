/*
 * Writes to standard error with write(2).
 */
#include "log/destination.h"

#include <unistd.h>

#include <cerrno>

#include "log/logfile/logfile.h"

namespace zr::log {

Result<std::size_t> StderrDestination::Write(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Short writes resume after the bytes already done and EINTR retries; any other error is
    // returned with the path shown as /dev/stderr.
    ssize_t n = ::write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(logfile::SysError("write", "/dev/stderr", errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace zr::log
