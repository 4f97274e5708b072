/*
 * Sends log lines to the local syslog service as datagrams on a UNIX socket. Dial builds the
 * writer and connects to it under the mutex. Write builds the header outside the lock, then sends
 * under the lock and redials once if the send fails. connect tries the paths in order and keeps
 * the first socket that connects; if none does, it returns the last failure.
 */
#include "log/syslog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "log/logfile/logfile.h"

namespace zr::log {

const std::vector<std::string>& DefaultSyslogPaths() {
  static const std::vector<std::string> paths = {"/dev/log", "/var/run/syslog", "/var/run/log"};
  return paths;
}

SyslogWriter::SyslogWriter(int priority, std::string tag, std::vector<std::string> paths, platform::clock::Clock& clock)
    : priority_(priority), tag_(std::move(tag)), paths_(std::move(paths)), clock_(clock) {}

SyslogWriter::~SyslogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<SyslogWriter>> SyslogWriter::Dial(int priority, std::string tag, std::vector<std::string> paths,
                                                         platform::clock::Clock& clock) {
  std::shared_ptr<SyslogWriter> w(new SyslogWriter(priority, std::move(tag), std::move(paths), clock));
  platform::sync::MutexLock lock(w->mu_);
  if (auto st = w->connect(); !st) return Err(st.error());
  return w;
}

Status SyslogWriter::connect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // This error is returned only when paths is empty, since every path tried replaces it.
  Error last("Unix syslog delivery error");
  for (const std::string& path : paths_) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must keep room for a terminating NUL. addr is zeroed, so copying size() bytes
    // leaves one in place.
    if (path.size() >= sizeof addr.sun_path) {
      last = logfile::SysError("dial unixgram", path, ENAMETOOLONG);
      continue;
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Failing to create the socket ends the dial at once, without trying the remaining paths.
    if (fd < 0) return Err(logfile::SysError("socket", "unixgram", errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      fd_ = fd;
      return {};
    }
    last = logfile::SysError("dial unixgram", path, errno);
    ::close(fd);
  }
  return Err(last);
}

Status SyslogWriter::send(std::string_view message) {
  if (fd_ < 0) return Err("syslog: not connected");
  for (;;) {
    // MSG_NOSIGNAL turns a gone peer into an error return instead of a SIGPIPE. Only an
    // interruption by a signal is retried.
    ssize_t n = ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL);
    if (n >= 0) return {};
    if (errno != EINTR) return Err(logfile::SysError("write", "syslog", errno));
  }
}

Result<std::size_t> SyslogWriter::Write(std::string_view bytes) {
  // Whole seconds in the local time zone. %e pads the day with a space, as in "Mar  4".
  std::time_t secs = std::chrono::floor<std::chrono::seconds>(clock_.Now()).time_since_epoch().count();
  std::tm tm{};
  localtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);

  std::string message =
      "<" + std::to_string(priority_) + ">" + stamp + " " + tag_ + "[" + std::to_string(::getpid()) + "]: ";
  message += bytes;
  // A newline is added only when one is missing, so a line never ends up with two.
  if (!bytes.ends_with('\n')) message += '\n';

  platform::sync::MutexLock lock(mu_);
  // The caller is told the size of its own bytes, not of the longer datagram with its header.
  if (send(message)) return bytes.size();
  // The service may have restarted and dropped our socket: dial again once.
  if (auto st = connect(); !st) return Err(st.error());
  if (auto st = send(message); !st) return Err(st.error());
  return bytes.size();
}

}  // namespace zr::log
