#include "platform/http/http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/http/testing_fake.h"
#include "testing/listen.h"

namespace zr::platform::http {
namespace {

using testing::FakeService;

// A plain loopback dial for the transport, counting the connections it makes.
struct Dials {
  int count = 0;
  DialFunc Func() {
    return [this](const std::string&, const std::string& address, SteadyTime) -> Result<int> {
      count++;
      size_t colon = address.rfind(':');
      int port = std::stoi(address.substr(colon + 1));
      // Connected the way the product's dialer connects (see OpenSocket in http.cc).
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      int r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
      if (r != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 30000);
        int soerr = 0;
        socklen_t l = sizeof(soerr);
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &l);
        r = soerr == 0 ? 0 : -1;
        errno = soerr;
      }
      if (r != 0) {
        std::string e = std::strerror(errno);
        ::close(fd);
        return Err("dial tcp " + address + ": connect: " + e);
      }
      return fd;
    };
  }
};

Request Make(const std::string& method, const std::string& url) {
  Request r;
  r.Method = method;
  r.urlText = url;
  r.url = *ParseURL(url);
  r.KeepBody = 1 << 20;
  return r;
}

TEST(Transport, ExchangesOverOneKeptAliveConnection) {
  FakeService fake(false);
  Dials dials;
  auto t = std::make_shared<Transport>(Transport::Config{dials.Func(), nullptr, {}, {}});
  // A name is never resolved by libcurl: the dialer gets it as it is.
  std::string seen;
  auto named = std::make_shared<Transport>(
      Transport::Config{[&](const std::string& n, const std::string& a, SteadyTime d) {
                          seen = a;
                          return dials.Func()(n, "127.0.0.1:" + a.substr(a.rfind(':') + 1), d);
                        },
                        nullptr,
                        {},
                        {}});
  struct Case {
    nlohmann::json rule;
    int code;
    std::string status, body;
    int64_t length;
  };
  const Case cases[] = {
      {{{"status", 200}, {"reason", "OK"}, {"body", "abc"}}, 200, "200 OK", "abc", 3},
      {{{"status", 201}, {"reason", "Made It"}, {"body", "xyz"}, {"mode", "chunked"}}, 201, "201 Made It", "xyz", -1},
      {{{"status", 299}, {"reason", nullptr}}, 299, "299", "", 0},
      {{{"status", 204}, {"reason", "No Content"}, {"mode", "empty"}}, 204, "204 No Content", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fake.Answer(c.rule);
    Request req = Make("GET", fake.Base() + "/x");
    Outcome out = t->RoundTrip(req);
    ASSERT_FALSE(out.Err.has_value()) << out.Err->Text();
    ASSERT_TRUE(out.Resp.has_value());
    EXPECT_EQ(out.Resp->StatusCode, c.code);
    EXPECT_EQ(out.Resp->Status, c.status);
    EXPECT_EQ(out.Resp->Body, c.body);
    EXPECT_EQ(out.Resp->ContentLength, c.length);
  }
  EXPECT_EQ(dials.count, 1);
  Request req = Make("GET", "http://service.invalid:" + std::to_string(fake.Port()) + "/y");
  ASSERT_FALSE(named->RoundTrip(req).Err.has_value());
  EXPECT_EQ(seen, "service.invalid:" + std::to_string(fake.Port()));
}

TEST(Transport, KeepsOnlyThePartOfTheBodyAsked) {
  FakeService fake(false);
  Dials dials;
  Transport t(Transport::Config{dials.Func(), nullptr, {}, {}});
  fake.Answer({{"body", std::string(1000, 'z')}});
  Request req = Make("POST", fake.Base() + "/x");
  req.Body = "{}";
  req.KeepBody = 10;
  Outcome out = t.RoundTrip(req);
  ASSERT_TRUE(out.Resp.has_value());
  EXPECT_EQ(out.Resp->Body, std::string(10, 'z'));
  EXPECT_EQ(out.Resp->BodyBytes, 1000u);
}

TEST(Transport, DialErrorsAndBadHeadersReachTheCaller) {
  Transport t(Transport::Config{[](const std::string&, const std::string& a, SteadyTime) -> Result<int> {
                                  return Err("dial tcp " + a + ": no way");
                                },
                                nullptr,
                                {},
                                {}});
  Request req = Make("PUT", "https://127.0.0.1:9/queries");
  Outcome out = t.RoundTrip(req);
  ASSERT_TRUE(out.Err.has_value());
  EXPECT_EQ(out.Err->Text(), "Put \"https://127.0.0.1:9/queries\": dial tcp 127.0.0.1:9: no way");

  Request bad = Make("GET", "https://127.0.0.1:9/");
  bad.Header = {{"X-Ok", "tab\tis fine"}, {"X-Token", "abc\ndef"}};
  out = t.RoundTrip(bad);
  ASSERT_TRUE(out.Err.has_value());
  EXPECT_EQ(out.Err->Text(), "Get \"https://127.0.0.1:9/\": net/http: invalid header field value for key X-Token");
}

// One connection on loopback: reads a request head and answers with a status line whose reason
// echoes the value of the header named (a proxy's or service's echo of the credentials), with
// control bytes after it.
class EchoingPeer {
 public:
  explicit EchoingPeer(std::string header) : header_(std::move(header)) {
    fd_ = zr::testing::ListenLoopback(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~EchoingPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  void Serve() {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    std::string value;
    if (size_t p = head.find("\r\n" + header_ + ": "); p != std::string::npos) {
      p += header_.size() + 4;
      value = head.substr(p, head.find("\r\n", p) - p);
    }
    const std::string answer =
        "HTTP/1.1 407 Denied " + value + " \x1b[2J\x07\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!::write(c, answer.data(), answer.size());
    ::shutdown(c, SHUT_WR);
    while (::read(c, buf, sizeof buf) > 0) {
    }
    ::close(c);
  }
  std::string header_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Neither a proxy's CONNECT answer nor a service's status may put credentials or raw control
// bytes into an error or a status text.
TEST(Transport, ReasonPhrasesEscapedWithoutCredentials) {
  const std::string password = "pr0xy-S3cret", token = "T0ken-S3cret";
  Dials dials;
  {
    EchoingPeer proxy("Proxy-Authorization");
    auto proxyURL = *ParseURL("http://user:" + password + "@127.0.0.1:" + std::to_string(proxy.Port()));
    Transport t(Transport::Config{dials.Func(),
                                  [&](const URL&) -> Result<Route> {
                                    return Route{proxyURL, nullptr};
                                  },
                                  {},
                                  {}});
    Request req = Make("GET", "https://api.example:443/v2/config");
    Outcome out = t.RoundTrip(req);
    ASSERT_TRUE(out.Err.has_value());
    const std::string e = out.Err->Text();
    EXPECT_EQ(e, "Get \"https://api.example:443/v2/config\": Denied Basic xxxxx \\x1b[2J\\a");
  }
  {
    EchoingPeer service("Authorization");
    Transport t(Transport::Config{dials.Func(), nullptr, {}, {}});
    Request req = Make("GET", "http://127.0.0.1:" + std::to_string(service.Port()) + "/v2/config");
    req.Header = {{"Authorization", "Bearer " + token}};
    Outcome out = t.RoundTrip(req);
    ASSERT_TRUE(out.Resp.has_value()) << out.Err->Text();
    EXPECT_EQ(out.Resp->Status, "407 Denied xxxxx \\x1b[2J\\a");
  }
}

TEST(ErrorOp, Names) {
  EXPECT_EQ(ErrorOp("POST"), "Post");
  EXPECT_EQ(ErrorOp("GET"), "Get");
}

}  // namespace
}  // namespace zr::platform::http
