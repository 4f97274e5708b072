#pragma once
// A connected stream socket owned by one holder, with reads and writes bounded by a deadline, and
// the plain TCP dial every other dialer builds on.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace zr::wirenet::proxy {

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn() { Close(); }
  Conn(Conn&& o) noexcept : fd_(o.Release()) {}
  Conn& operator=(Conn&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = o.Release();
    }
    return *this;
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int Fd() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Hands the descriptor over; the Conn no longer closes it.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Close();

  // The whole of data, or the write's error ("i/o timeout" past the deadline).
  Status WriteAll(std::string_view data, Deadline deadline);
  // Exactly n bytes: "EOF" when none came, "unexpected EOF" when some did, "i/o timeout" past the
  // deadline.
  Status ReadFull(uint8_t* p, size_t n, Deadline deadline);

 private:
  int fd_ = -1;
};

// A TCP connection to address ("host:port", the host a name or a literal address), each address of
// the name tried in turn, the whole bounded by timeout (0: none) and deadline; keepAlive > 0 turns
// TCP keep-alive on with that period, rounded up to whole seconds. Errors read like Go's
// ("dial tcp 127.0.0.1:1: connect: connection refused", "dial tcp 10.0.0.1:443: i/o timeout").
Result<Conn> DialTCP(std::string_view network, std::string_view address, std::chrono::nanoseconds timeout,
                     std::chrono::nanoseconds keepAlive, Deadline deadline);

}  // namespace zr::wirenet::proxy
