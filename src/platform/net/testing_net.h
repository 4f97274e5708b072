#pragma once
// Test peers on this host: a UNIX stream listener in a temporary directory of its own and a UDP
// receiver on a free loopback port.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace zr::platform::net::testing {

class UnixListener {
 public:
  UnixListener() {
    char tmpl[] = "/tmp/zr-net-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/peer.sock";
  }
  ~UnixListener() {
    Stop();
    std::filesystem::remove_all(dir_);
  }
  // Binds and listens on the path.
  void Start(int backlog = 16) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path_.c_str(), path_.size());
    ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(fd_, backlog), 0);
  }
  void Stop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
  }
  // The next connection, waiting at most 30 s (a failure guard only); -1 when none came.
  int Accept() {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (poll(&p, 1, 30000) != 1) return -1;
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  const std::string& Path() const { return path_; }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_, path_;
  int fd_ = -1;
};

class UdpReceiver {
 public:
  UdpReceiver() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~UdpReceiver() { ::close(fd_); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // One datagram (waiting at most 30 s as a failure guard); -1 in size when none came.
  ssize_t Recv(char* buf, size_t n) {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (poll(&p, 1, 30000) != 1) return -1;
    return recv(fd_, buf, n, 0);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Reads exactly n bytes from fd (fewer at end of stream).
inline std::string ReadN(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = read(fd, out.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

}  // namespace zr::platform::net::testing
