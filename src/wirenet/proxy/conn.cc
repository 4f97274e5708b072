#include "wirenet/proxy/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/net/ip.h"
#include "platform/net/resolve.h"
#include "platform/strconv/strconv.h"

namespace zr::wirenet::proxy {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds poll may wait before deadline; -1 for none.
int WaitMs(Deadline deadline) {
  if (deadline == kNoDeadline) return -1;
  auto now = Clock::now();
  if (now >= deadline) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

// Waits for events on fd; false once the deadline has passed.
bool WaitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int ms = WaitMs(deadline);
    if (ms == 0 && deadline != kNoDeadline && Clock::now() >= deadline) return false;
    int r = ::poll(&p, 1, ms);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;  // the following call reports the error
  }
}

std::string SysText(int err) {
  // Go's texts of the common socket errors are the C library's, in lower case.
  std::string t = std::strerror(err);
  if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  return t;
}

}  // namespace

void Conn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status Conn::WriteAll(std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd_, POLLOUT, deadline)) return Err(std::string("i/o timeout"));
      continue;
    }
    return Err("write: " + SysText(errno));
  }
  return {};
}

Status Conn::ReadFull(uint8_t* p, size_t n, Deadline deadline) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd_, p + got, n - got, MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) return Err(std::string(got == 0 ? "EOF" : "unexpected EOF"));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitFor(fd_, POLLIN, deadline)) return Err(std::string("i/o timeout"));
      continue;
    }
    return Err("read: " + SysText(errno));
  }
  return {};
}

Result<Conn> DialTCP(std::string_view network, std::string_view address, std::chrono::nanoseconds timeout,
                     std::chrono::nanoseconds keepAlive, Deadline deadline) {
  const std::string prefix = "dial " + std::string(network) + " ";
  auto hp = platform::net::SplitHostPort(address);
  if (!hp) return Err(prefix + std::string(address) + ": " + hp.error().Text());
  const auto& [host, portText] = *hp;
  // At most five digits: a longer text is refused even when its leading zeros keep it in range.
  const auto parsed = portText.size() <= 5 ? platform::strconv::ParseUint(portText, 10, 16)
                                           : zr::unexpected(platform::strconv::NumError::kSyntax);
  if (!parsed) return Err(prefix + std::string(address) + ": address " + std::string(address) + ": invalid port");
  const auto port = static_cast<uint16_t>(*parsed);
  auto start = Clock::now();
  if (timeout > std::chrono::nanoseconds::zero()) {
    auto t = start + std::chrono::duration_cast<Clock::duration>(timeout);
    if (t < deadline) deadline = t;
  }
  std::vector<platform::net::IP> ips;
  if (host.empty()) {
    ips.push_back(platform::net::IPv4(127, 0, 0, 1));
  } else {
    auto r = platform::net::LookupIP(host);
    if (!r) return Err("dial " + std::string(network) + ": " + r.error().Text());
    for (auto& ip : *r) {
      bool v4 = ip.To4().has_value();
      if ((network == "tcp4" && !v4) || (network == "tcp6" && v4)) continue;
      ips.push_back(ip);
    }
    if (ips.empty()) return Err("dial " + std::string(network) + ": no suitable address found");
  }
  std::string lastErr;
  for (size_t i = 0; i < ips.size(); i++) {
    // Each address gets a share of the time left, as Go's serial dial does.
    Deadline partial = deadline;
    if (deadline != kNoDeadline) {
      auto now = Clock::now();
      if (now >= deadline) {
        lastErr = prefix + platform::net::JoinHostPort(ips[i].String(), portText) + ": i/o timeout";
        break;
      }
      auto share = (deadline - now) / static_cast<long>(ips.size() - i);
      share = std::max<Clock::duration>(share, std::chrono::seconds(2));
      if (now + share < deadline) partial = now + share;
    }
    const std::string where = prefix + platform::net::JoinHostPort(ips[i].String(), portText) + ": ";
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = 0;
    if (auto v4 = ips[i].To4()) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_port = htons(static_cast<uint16_t>(port));
      std::memcpy(&sa->sin_addr, v4->Bytes().data(), 4);
      len = sizeof(*sa);
      family = AF_INET;
    } else {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_port = htons(static_cast<uint16_t>(port));
      std::memcpy(&sa->sin6_addr, ips[i].Bytes().data(), 16);
      len = sizeof(*sa);
      family = AF_INET6;
    }
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      lastErr = where + "socket: " + SysText(errno);
      continue;
    }
    Conn c(fd);
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    if (r < 0 && errno != EINPROGRESS) {
      lastErr = where + "connect: " + SysText(errno);
      continue;
    }
    // Completed by polling, never by a second connect(): the HTTP transport's libcurl makes that
    // call itself and must find the connect still in progress.
    if (r < 0) {
      if (!WaitFor(fd, POLLOUT, partial)) {
        lastErr = where + "i/o timeout";
        continue;
      }
      int soerr = 0;
      socklen_t sl = sizeof(soerr);
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
      if (soerr != 0) {
        lastErr = where + "connect: " + SysText(soerr);
        continue;
      }
    }
    // Back to blocking: libcurl and the handshakes poll on their own.
    int fl = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    if (keepAlive > std::chrono::nanoseconds::zero()) {
      int on = 1;
      int secs = static_cast<int>(std::chrono::ceil<std::chrono::seconds>(keepAlive).count());
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof(secs));
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof(secs));
    }
    return c;
  }
  return Err(lastErr);
}

}  // namespace zr::wirenet::proxy
