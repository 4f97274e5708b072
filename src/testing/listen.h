#pragma once
// Test helper: a listening TCP socket on 127.0.0.1 at a port the system picks.
#include <netinet/in.h>
#include <sys/socket.h>

namespace zr::testing {

// The listening descriptor (-1 on failure); its port goes to *port.
inline int ListenLoopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof(a);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) != 0) {
    *port = 0;
    return fd;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace zr::testing
