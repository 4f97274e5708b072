// The SOCKS5 client against arbitrary proxy bytes: the first byte picks the credentials and the
// destination, the rest is what the proxy answers before it closes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "wirenet/proxy/proxy.h"

namespace {

using namespace zr::wirenet::proxy;

// Hands out one end of a prepared socket pair.
class PairDialer final : public Dialer {
 public:
  explicit PairDialer(int fd) : fd_(fd) {}
  using Dialer::Dial;
  zr::Result<Conn> Dial(const std::string&, const std::string&, Deadline) override { return Conn(fd_); }

 private:
  int fd_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  const uint8_t mode = data[0];
  // The proxy's bytes, then end of stream.
  (void)!write(sv[1], data + 1, size - 1);
  shutdown(sv[1], SHUT_WR);
  std::optional<Auth> auth;
  if (mode & 1) auth = Auth{std::string((mode & 2) ? 256 : 5, 'u'), "password"};
  static const char* dests[] = {"10.1.2.3:443", "[2001:db8::1]:80", "name.example:8080", "h:0"};
  auto d = std::make_shared<PairDialer>(sv[0]);
  Socks5 s("127.0.0.1:1080", auth, d);
  auto c = s.Dial("tcp", dests[(mode >> 2) & 3], std::chrono::steady_clock::now() + std::chrono::seconds(5));
  if (c) c->Close();
  // On failure the client must have closed its end already: the peer then reads end of stream.
  char buf[4096];
  while (read(sv[1], buf, sizeof(buf)) > 0) {
  }
  close(sv[1]);
  return 0;
}
