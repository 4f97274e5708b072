// Replies: arbitrary bytes as the service's answer on a real loopback connection, through the
// transport (status line, headers, lengths, chunks) and the API client (status error, result
// decoding with its cap, the unexpected-payload drain).
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "api-client/client.h"
#include "platform/http/http.h"

namespace {

namespace http = zr::platform::http;

struct Silent : zr::api_client::Logger {
  void Warn(std::string_view) override {}
};

int Listener(int* port) {
  static int fd = -1;
  static int p = 0;
  if (fd < 0) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd, 16);
    socklen_t l = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    p = ntohs(a.sin_port);
  }
  *port = p;
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  int port = 0;
  int lfd = Listener(&port);
  const bool withResult = data[0] & 1;
  const std::string reply(reinterpret_cast<const char*>(data + 1), size - 1);
  int served = -1;
  http::Transport::Config cfg;
  cfg.Dial = [&](const std::string&, const std::string&, http::SteadyTime) -> zr::Result<int> {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Left in progress, as the product's dialer leaves it.
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 && errno != EINPROGRESS) {
      close(c);
      return zr::Err(std::string("connect failed"));
    }
    served = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    size_t off = 0;
    while (off < reply.size()) {
      ssize_t n = send(served, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    shutdown(served, SHUT_WR);
    return c;
  };
  // A transport of its own for every input: no connection outlives it.
  http::SetDefaultTransport(std::make_shared<http::Transport>(std::move(cfg)));
  static auto client = [] {
    zr::api_client::SetAPIBaseURI("http://127.0.0.1:1");
    auto c = zr::api_client::NewClient("token");
    static Silent silent;
    c->SetLog(&silent);
    return c;
  }();
  zr::api_client::SetAPIBaseURI("http://127.0.0.1:" + std::to_string(port));
  zr::api_client::ResultDecoder decode = [](const nlohmann::json& doc) -> zr::Status {
    (void)doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return {};
  };
  (void)client->makeRequest("POST", "/events", {}, std::string("{}"), withResult ? &decode : nullptr);
  http::SetDefaultTransport(nullptr);
  if (served >= 0) close(served);
  return 0;
}
