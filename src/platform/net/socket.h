#pragma once
// Sockets beyond name resolution: an unconnected UDP socket with send-to, a UNIX stream connection
// dialled with a time-out, and the peer credentials of a UNIX socket. Every write uses MSG_NOSIGNAL,
// so a peer that went away gives an error, never SIGPIPE.
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/net/ip.h"
#include "platform/net/resolve.h"

namespace zr::platform::net {

using Duration = std::chrono::nanoseconds;

// The outcome of a write: bytes written and, when it stopped early, why.
struct WriteResult {
  size_t Written = 0;        // bytes written, all of them when Ok
  std::optional<Error> Err;  // set when the write failed
  bool TimedOut = false;     // it failed because no byte could be written for the whole time-out
  bool Ok() const { return !Err.has_value(); }
};

// A datagram socket bound to an ephemeral port on the wildcard address of its family.
class UDPConn {
 public:
  // network "udp" (dual-stack IPv6 when the host has it, else IPv4), "udp4" or "udp6".
  static Result<std::unique_ptr<UDPConn>> Listen(std::string_view network);
  ~UDPConn();
  UDPConn(const UDPConn&) = delete;
  UDPConn& operator=(const UDPConn&) = delete;

  // One datagram to dst (an empty buffer sends an empty datagram).
  WriteResult WriteTo(std::span<const uint8_t> buf, const UDPAddr& dst);
  Status Close();
  int Fd() const { return fd_; }

 private:
  UDPConn(int fd, int family, std::string network) : fd_(fd), family_(family), network_(std::move(network)) {}
  // The socket address of addr on a socket of family (IPv4 mapped on IPv6); 0 when it has none.
  static socklen_t ToSockaddr(const UDPAddr& addr, int family, sockaddr_storage& ss);
  int fd_;
  int family_;
  std::string network_;
  // The last destination and its socket address.
  sockaddr_storage cache_{};
  socklen_t cacheLen_ = 0;
  std::vector<uint8_t> cacheIP_;
  int cachePort_ = -1;
};

// The kernel's record of the process at the other end of a UNIX socket (SO_PEERCRED).
struct Credentials {
  pid_t Pid = 0;
  uid_t Uid = 0;
  gid_t Gid = 0;
};

// A connected UNIX stream socket. Read and Write may run on different threads while a third calls
// Close: Close shuts the socket down (waking a blocked reader or writer, giving the peer end of
// stream) and the descriptor itself is released with the object, so it is never reused under a
// thread still inside a call.
class UnixConn {
 public:
  ~UnixConn();
  UnixConn(const UnixConn&) = delete;
  UnixConn& operator=(const UnixConn&) = delete;

  // Blocks until some bytes arrive; 0 at end of stream (also after Close).
  Result<size_t> Read(std::span<uint8_t> buf);
  // Writes all of buf. With a non-zero time-out, a wait of that long without any progress stops
  // it with TimedOut set; zero waits as long as it takes.
  WriteResult Write(std::span<const uint8_t> buf, Duration noProgress = Duration::zero());
  // Idempotent.
  void Close();
  bool Closed() const;

  Result<Credentials> PeerCredentials() const;
  const std::string& Path() const { return path_; }
  int Fd() const { return fd_; }

 private:
  friend Result<std::shared_ptr<UnixConn>> DialUnix(const std::string& path, Duration timeout);
  friend Result<std::pair<std::shared_ptr<UnixConn>, std::shared_ptr<UnixConn>>> UnixSocketPair();
  UnixConn(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
  std::atomic<bool> closed_{false};
};

// Connects a UNIX stream socket to path. A listener whose queue stays full for timeout (zero: no
// limit) fails the dial as a time-out. Errors read "dial unix PATH: <reason>".
Result<std::shared_ptr<UnixConn>> DialUnix(const std::string& path, Duration timeout);

// Two connected UNIX stream sockets (socketpair), without a path; for feeding a reader in-process.
Result<std::pair<std::shared_ptr<UnixConn>, std::shared_ptr<UnixConn>>> UnixSocketPair();

// SO_PEERCRED of a UNIX socket descriptor.
Result<Credentials> PeerCredentials(int fd);

// A peer is trusted when its uid is 0, this process's effective uid, or the owner of the directory
// holding the socket path when no user but root, this process's and the peer's may write that
// directory or any directory above it; otherwise the error is "untrusted peer uid %d on %s" (uid,
// path).
Status CheckPeerUid(uid_t uid, const std::string& path);
// PeerCredentials then CheckPeerUid on the connection's path.
Status CheckTrustedPeer(const UnixConn& conn);

}  // namespace zr::platform::net
