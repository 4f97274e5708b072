#pragma once
// Test helper: a scripted SOCKS5 server on 127.0.0.1 for one connection. It reads the byte counts
// its script names and answers with the script's bytes (one byte per write, so the client reads in
// pieces), then closes, stays silent, or relays to a destination; it records what it read and
// whether the client closed the connection.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/sync/annotations.h"
#include "platform/sync/lock.h"
#include "testing/listen.h"

namespace zr::wirenet::proxy::testing {

struct Step {
  size_t read = 0;    // bytes to read first
  std::string reply;  // then to send
};

enum class After { kClose, kSilence, kGreet };  // kGreet: send "hello" and wait for the client

class ScriptedSocks {
 public:
  ScriptedSocks(std::vector<Step> steps, After after) : steps_(std::move(steps)), after_(after) {
    fd_ = zr::testing::ListenLoopback(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedSocks() {
    ::shutdown(fd_, SHUT_RDWR);
    Wait();
    ::close(fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Waits for the session to end, then what the client sent and whether it closed.
  std::string Got() {
    Wait();
    platform::sync::MutexLock l(mu_);
    return got_;
  }
  bool ClientClosed() {
    Wait();
    platform::sync::MutexLock l(mu_);
    return closed_;
  }
  bool Accepted() {
    platform::sync::MutexLock l(mu_);
    return accepted_;
  }

 private:
  void Wait() {
    if (thread_.joinable()) thread_.join();
  }
  bool ReadN(int c, size_t n) {
    while (n > 0) {
      char buf[512];
      ssize_t r = ::recv(c, buf, std::min(n, sizeof(buf)), 0);
      if (r <= 0) return false;
      platform::sync::MutexLock l(mu_);
      got_.append(buf, static_cast<size_t>(r));
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  void Serve() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    {
      platform::sync::MutexLock l(mu_);
      accepted_ = true;
    }
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    bool ok = true;
    for (const auto& s : steps_) {
      if (!ReadN(c, s.read)) {
        ok = false;
        break;
      }
      for (char ch : s.reply) ::send(c, &ch, 1, MSG_NOSIGNAL);
    }
    if (ok && after_ == After::kClose) {
      // Half-close, then wait for the client to close its side too.
      ::shutdown(c, SHUT_WR);
    } else if (ok && after_ == After::kGreet) {
      ::send(c, "hello", 5, MSG_NOSIGNAL);
    }
    // Anything more the client sends is recorded until it closes (a failsafe limit only).
    for (;;) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) break;
      char buf[512];
      ssize_t r = ::recv(c, buf, sizeof(buf), 0);
      if (r <= 0) {
        platform::sync::MutexLock l(mu_);
        closed_ = r == 0 || errno == ECONNRESET;
        break;
      }
      platform::sync::MutexLock l(mu_);
      got_.append(buf, static_cast<size_t>(r));
    }
    ::close(c);
  }

  std::vector<Step> steps_;
  After after_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  platform::sync::BlockingMutex mu_;
  std::string got_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool accepted_ GUARDED_BY(mu_) = false;
};

}  // namespace zr::wirenet::proxy::testing
