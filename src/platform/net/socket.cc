/*
 * Wraps socket descriptors in connection objects: a UDPConn bound to a kernel-chosen port that
 * sends datagrams, and UnixConn stream connections from DialUnix or UnixSocketPair that read,
 * write with a stall time-out and report the peer's credentials. UnixConn keeps shutdown (Close,
 * done once, from any thread) apart from releasing the descriptor (destructor), so readers and
 * writers racing a Close keep a valid fd. CheckTrustedPeer feeds PeerCredentials into CheckPeerUid
 * to decide whether a connected peer is accepted. Errors use Go-style texts such as "use of closed
 * network connection".
 */
#include "platform/net/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files/files.h"
#include "platform/syserr.h"

namespace zr::platform::net {

namespace {

int PollMillis(Duration d) {
  // Rounds up, so 1.2 ms gives 2 and a tiny positive duration never becomes 0, which poll treats
  // as no wait; the cap is the largest int poll accepts.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

// The sockaddr for addr on a socket of family (IPv4 addresses mapped on an IPv6 socket).
}  // namespace

socklen_t UDPConn::ToSockaddr(const UDPAddr& addr, int family, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(addr.Port));
    if (auto v4 = addr.IP.To4()) {
      std::memcpy(&sa->sin_addr, v4->Bytes().data(), 4);
    } else if (!addr.IP.Empty()) {
      return 0;
    }
    return sizeof(sockaddr_in);
  }
  auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = htons(static_cast<uint16_t>(addr.Port));
  // To16 maps an IPv4 destination to ::ffff:a.b.c.d so the dual-stack socket can reach it.
  if (auto v16 = addr.IP.To16()) {
    std::memcpy(&sa->sin6_addr, v16->Bytes().data(), 16);
  } else {
    sa->sin6_addr = in6addr_loopback;  // Go sends to the local system for an empty address
  }
  return sizeof(sockaddr_in6);
}

// ---- UDP ----

Result<std::unique_ptr<UDPConn>> UDPConn::Listen(std::string_view network) {
  int family = 0;
  if (network == "udp4") {
    family = AF_INET;
  } else if (network == "udp" || network == "udp6") {
    family = AF_INET6;
  } else {
    return Err("listen " + std::string(network) + ": unknown network " + std::string(network));
  }
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Only "udp" falls back to IPv4 when the host has no IPv6 support; "udp6" fails instead.
  if (fd < 0 && network == "udp" && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    family = AF_INET;  // a host without IPv6
    fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return Err("listen " + std::string(network) + " :0: socket: " + ErrnoText(errno));
  if (family == AF_INET6) {
    // For "udp" the IPv6 socket also serves IPv4 peers through mapped addresses; "udp6" keeps to
    // IPv6.
    const int only6 = network == "udp6" ? 1 : 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only6, sizeof only6);
  }
  // The zeroed address is the wildcard address with port 0, so bind picks a free port.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    len = sizeof(sockaddr_in);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    len = sizeof(sockaddr_in6);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    const int e = errno;
    ::close(fd);
    return Err("listen " + std::string(network) + " :0: bind: " + ErrnoText(e));
  }
  // The object owns fd from here and its destructor closes it.
  return std::unique_ptr<UDPConn>(new UDPConn(fd, family, std::string(network)));
}

UDPConn::~UDPConn() { Close(); }

WriteResult UDPConn::WriteTo(std::span<const uint8_t> buf, const UDPAddr& dst) {
  WriteResult r;
  auto fail = [&](std::string why) {
    r.Err = Error("write " + network_ + " " + dst.String() + ": " + why);
    return r;
  };
  if (fd_ < 0) return fail("use of closed network connection");
  // The senders write to one destination: its socket address is converted once.
  if (cacheLen_ == 0 || dst.Port != cachePort_ || dst.IP.Bytes() != cacheIP_) {
    cacheLen_ = ToSockaddr(dst, family_, cache_);
    cacheIP_ = dst.IP.Bytes();
    cachePort_ = dst.Port;
  }
  if (cacheLen_ == 0) return fail("address family not supported by protocol");
  ssize_t n;
  do {
    // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE; a send interrupted by a signal is
    // retried.
    n = sendto(fd_, buf.data(), buf.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&cache_), cacheLen_);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail("sendto: " + ErrnoText(errno));
  r.Written = static_cast<size_t>(n);
  return r;
}

Status UDPConn::Close() {
  if (fd_ < 0) return Err("close " + network_ + ": use of closed network connection");
  const int rc = ::close(fd_);
  // fd_ is reset before rc is checked, so a failed close still marks the object closed and the
  // destructor's Close only gets the closed error, which it discards.
  fd_ = -1;
  if (rc != 0) return Err("close " + network_ + ": " + ErrnoText(errno));
  return {};
}

// ---- UNIX stream ----

Result<std::shared_ptr<UnixConn>> DialUnix(const std::string& path, Duration timeout) {
  const std::string prefix = "dial unix " + path + ": ";
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path must leave room for the terminating NUL, which the zeroed sa supplies after the
  // memcpy.
  if (path.empty() || path.size() >= sizeof sa.sun_path) return Err(prefix + "connect: invalid argument");
  std::memcpy(sa.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err(prefix + "socket: " + ErrnoText(errno));
  // The kernel bounds a UNIX connect that waits for room in the listener's queue by the send
  // time-out.
  if (timeout > Duration::zero()) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    timeval tv{.tv_sec = static_cast<time_t>(us / 1000000), .tv_usec = static_cast<suseconds_t>(us % 1000000)};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int e = errno;
    ::close(fd);
    // With SO_SNDTIMEO set, a connect that waits too long fails with EAGAIN, reported as "i/o
    // timeout".
    if (e == EAGAIN || e == EINPROGRESS) return Err(prefix + "i/o timeout");
    return Err(prefix + "connect: " + ErrnoText(e));
  }
  timeval zero{};
  // Clears the send time-out so it does not limit later sends; Write bounds its own waits.
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &zero, sizeof zero);
  return std::shared_ptr<UnixConn>(new UnixConn(fd, path));
}

Result<std::pair<std::shared_ptr<UnixConn>, std::shared_ptr<UnixConn>>> UnixSocketPair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return Err("socketpair: " + ErrnoText(errno));
  // Pair ends have no path, so their errors read like "read unix : ...".
  return std::pair{std::shared_ptr<UnixConn>(new UnixConn(fds[0], "")),
                   std::shared_ptr<UnixConn>(new UnixConn(fds[1], ""))};
}

// The descriptor is released only here; Close only shuts it down, so a thread still in recv or
// send never sees the number reused.
UnixConn::~UnixConn() { ::close(fd_); }

Result<size_t> UnixConn::Read(std::span<uint8_t> buf) {
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return size_t{0};
    // After Close, the shutdown makes recv return 0, which the caller sees as end of stream.
    const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return Err("read unix " + path_ + ": " + ErrnoText(errno));
  }
}

WriteResult UnixConn::Write(std::span<const uint8_t> buf, Duration noProgress) {
  WriteResult r;
  auto fail = [&](std::string why) {
    r.Err = Error("write unix " + path_ + ": " + why);
    return r;
  };
  while (r.Written < buf.size()) {
    if (closed_.load(std::memory_order_acquire)) return fail("use of closed network connection");
    // MSG_DONTWAIT makes this send non-blocking while the socket stays blocking for Read; a full
    // buffer gives EAGAIN and a poll for room.
    const ssize_t n = send(fd_, buf.data() + r.Written, buf.size() - r.Written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      r.Written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(ErrnoText(errno));
    pollfd p{.fd = fd_, .events = POLLOUT, .revents = 0};
    // The wait restarts after each poll, so noProgress bounds one stall, not the whole write; zero
    // or less waits forever. On time-out r keeps the bytes already written.
    const int pr = poll(&p, 1, noProgress > Duration::zero() ? PollMillis(noProgress) : -1);
    if (pr == 0) {
      r.TimedOut = true;
      return fail("i/o timeout");
    }
    if (pr < 0 && errno != EINTR) return fail("poll: " + ErrnoText(errno));
  }
  return r;
}

void UnixConn::Close() {
  // exchange lets only the first call shut down; shutdown wakes a reader blocked in recv.
  if (!closed_.exchange(true, std::memory_order_acq_rel)) shutdown(fd_, SHUT_RDWR);
}

bool UnixConn::Closed() const { return closed_.load(std::memory_order_acquire); }

Result<Credentials> UnixConn::PeerCredentials() const { return net::PeerCredentials(fd_); }

Result<Credentials> PeerCredentials(int fd) {
  ucred c{};
  socklen_t len = sizeof c;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &len) != 0) {
    return Err("getsockopt SO_PEERCRED: " + ErrnoText(errno));
  }
  // SO_PEERCRED gives the peer's process, user and group as they were when the connection was
  // made.
  return Credentials{.Pid = c.pid, .Uid = c.uid, .Gid = c.gid};
}

Status CheckPeerUid(uid_t uid, const std::string& path) {
  // Root and this process's effective user pass without any look at the path.
  if (uid == 0 || uid == geteuid()) return {};
  // Owning the socket's directory proves nothing when another user could have made it, or could
  // replace it: every directory above it must be closed to all but root, us and the peer.
  const auto st = files::StatUnsharedDirectory(files::SplitPath(path).first, uid);
  // Another uid passes only when StatUnsharedDirectory succeeds for the directory part of path and
  // reports it owned by that uid; an error from it counts as refusal.
  if (st && st->st_uid == uid) return {};
  return Err("untrusted peer uid " + std::to_string(uid) + " on " + path);
}

Status CheckTrustedPeer(const UnixConn& conn) {
  auto c = conn.PeerCredentials();
  // A failure to read credentials is passed on unchanged.
  if (!c) return Err(c.error());
  return CheckPeerUid(c->Uid, conn.Path());
}

}  // namespace zr::platform::net
