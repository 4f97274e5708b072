#include "platform/http/http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <vector>

#include "platform/http/testing_fake.h"
#include "testing/listen.h"

namespace zr::platform::http {
namespace {

using testing::FakeService;
using Clock = std::chrono::steady_clock;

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

// Runs fn(0) ... fn(n - 1) at once, each on a thread of its own, and waits for them all.
void RunAtOnce(size_t n, const std::function<void(size_t)>& fn) {
  std::vector<std::thread> runs;
  for (size_t i = 0; i < n; i++) runs.emplace_back(fn, i);
  for (auto& r : runs) r.join();
}

// A hostile HTTP server on 127.0.0.1: it reads each request (header and body) and answers the
// n-th request of its life by the n-th step of its script; a step may stall until the client goes
// away, send an interim 100 Continue first, or dribble its bytes.
class HostileServer {
 public:
  // kTunnel: a proxy's CONNECT answered, then the connection relayed to the tunnel port.
  enum class Step { kAnswer, kStall, kContinueThenStall, kContinueThenAnswer, kTrickleHeader, kSlowBody, kTunnel };
  explicit HostileServer(std::vector<Step> script, int tunnelPort = 0)
      : script_(std::move(script)), tunnelPort_(tunnelPort) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 16);
    socklen_t l = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~HostileServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  int Connections() const { return accepted_.load(); }

 private:
  void Accept() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      accepted_++;
      conns_.emplace_back([this, c] { Serve(c); });
    }
  }
  // Waits up to ms for the client to close; true when it did.
  bool Gone(int c, int ms) {
    pollfd p{c, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char b[4096];
    return ::recv(c, b, sizeof(b), MSG_DONTWAIT) <= 0;
  }
  bool Send(int c, std::string_view s) { return ::send(c, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }
  // Sends s one byte every 50 ms until done or the client goes away.
  bool Dribble(int c, std::string_view s) {
    for (char ch : s) {
      if (!Send(c, std::string_view(&ch, 1)) || Gone(c, 50)) return false;
    }
    return true;
  }
  bool ReadRequest(int c, std::string& buf) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(c, buf)) return false;
    }
    size_t length = 0;
    if (size_t p = buf.find("Content-Length: "); p != std::string::npos && p < end)
      length = std::stoul(buf.substr(p + 16));
    while (buf.size() < end + 4 + length)
      if (!Fill(c, buf)) return false;
    buf.erase(0, end + 4 + length);
    return true;
  }
  bool Fill(int c, std::string& buf) {
    for (;;) {
      if (stop_) return false;
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 200) == 0) continue;
      char b[65536];
      ssize_t r = ::recv(c, b, sizeof(b), 0);
      if (r <= 0) return false;
      buf.append(b, static_cast<size_t>(r));
      return true;
    }
  }
  void Stall(int c) {
    while (!stop_ && !Gone(c, 200)) {
    }
  }
  void Serve(int c) {
    std::string buf;
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    while (ReadRequest(c, buf)) {
      size_t n = next_++;
      Step step = n < script_.size() ? script_[n] : Step::kStall;
      bool alive = true;
      switch (step) {
        case Step::kAnswer: alive = Send(c, ok); break;
        case Step::kStall:
          Stall(c);
          alive = false;
          break;
        case Step::kContinueThenStall:
          Send(c, "HTTP/1.1 100 Continue\r\n\r\n");
          Stall(c);
          alive = false;
          break;
        case Step::kContinueThenAnswer: alive = Send(c, "HTTP/1.1 100 Continue\r\n\r\n" + ok); break;
        case Step::kTrickleHeader:
          // A status line at once, then header bytes that never end.
          alive = Send(c, "HTTP/1.1 200 OK\r\n") && Dribble(c, "X-Slow: " + std::string(100000, 'a'));
          Stall(c);
          alive = false;
          break;
        case Step::kSlowBody:
          // The header at once, the body dribbled for longer than any header time-out.
          alive = Send(c, "HTTP/1.1 200 OK\r\nContent-Length: 160\r\n\r\n") && Dribble(c, std::string(160, 'b'));
          break;
        case Step::kTunnel:
          Relay(c, buf);
          alive = false;
          break;
      }
      if (!alive) break;
    }
    ::close(c);
  }

  void Relay(int c, const std::string& early) {
    int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(tunnelPort_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(t, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        !Send(c, "HTTP/1.1 200 Connection established\r\n\r\n") || !Send(t, early)) {
      ::close(t);
      return;
    }
    while (!stop_) {
      pollfd p[2] = {{c, POLLIN, 0}, {t, POLLIN, 0}};
      if (::poll(p, 2, 200) == 0) continue;
      char b[65536];
      bool done = false;
      for (int i = 0; i < 2 && !done; i++) {
        if (!p[i].revents) continue;
        ssize_t r = ::recv(p[i].fd, b, sizeof(b), 0);
        done = r <= 0 || !Send(p[1 - i].fd, std::string_view(b, static_cast<size_t>(r)));
      }
      if (done) break;
    }
    ::close(t);
  }

  std::vector<Step> script_;
  int tunnelPort_ = 0;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<size_t> next_{0};
  std::thread acceptor_;
  std::vector<std::thread> conns_;
};

// The response-header time-out runs from the end of the request to the final response's header,
// for every request: on a new connection or a kept-alive one, with or without a body, whatever
// interim answers or dribbled bytes come first. The body is not bound by it.
TEST(Transport, ResponseHeaderTimeoutHoldsForEveryRequest) {
  using S = HostileServer::Step;
  struct Case {
    const char* name;
    std::vector<S> script;
    std::vector<std::string> methods;  // one request each, in order, on one transport
    size_t bodyBytes;
    bool viaProxy;
    std::string lastError;  // of the last request; "" for success
  };
  const std::string timeout = "net/http: timeout awaiting response headers";
  const Case cases[] = {
      {"stall on a new connection", {S::kStall}, {"GET"}, 0, false, timeout},
      {"stall on a kept-alive connection", {S::kAnswer, S::kStall}, {"GET", "GET"}, 0, false, timeout},
      {"PUT stalled on a new connection", {S::kStall}, {"PUT"}, 3000, false, timeout},
      {"PUT stalled on a kept-alive connection", {S::kAnswer, S::kStall}, {"GET", "PUT"}, 3000, false, timeout},
      {"large POST stalled on a kept-alive connection",
       {S::kAnswer, S::kStall},
       {"POST", "POST"},
       4 << 20,
       false,
       timeout},
      {"100 Continue, then a stall", {S::kContinueThenStall}, {"GET"}, 0, false, timeout},
      {"100 Continue on a kept-alive connection, then a stall",
       {S::kAnswer, S::kContinueThenStall},
       {"GET", "PUT"},
       10,
       false,
       timeout},
      {"header dribbled", {S::kTrickleHeader}, {"GET"}, 0, false, timeout},
      {"header dribbled on a kept-alive connection",
       {S::kAnswer, S::kTrickleHeader},
       {"GET", "GET"},
       0,
       false,
       timeout},
      {"through an HTTP proxy, kept-alive", {S::kAnswer, S::kStall}, {"GET", "GET"}, 0, true, timeout},
      {"100 Continue, then the answer", {S::kContinueThenAnswer}, {"GET"}, 0, false, ""},
      {"body slower than the time-out", {S::kAnswer, S::kSlowBody}, {"GET", "GET"}, 0, false, ""},
  };
  // The cases run at once, each with its own server and transport; the time-out is short but far
  // beyond what an answer on loopback takes, and the request deadline is only a failure guard.
  struct Got {
    std::vector<Outcome> outs;
    int connections = 0;
  };
  std::vector<Got> got(std::size(cases));
  RunAtOnce(std::size(cases), [&](size_t i) {
    const Case& c = cases[i];
    HostileServer server(c.script);
    Dials dials;
    Transport::Config cfg{dials.Func(), nullptr, {}, {}};
    cfg.Timeout.ResponseHeader = std::chrono::seconds(5);
    if (c.viaProxy) {
      URL proxy = *ParseURL(server.Base());
      cfg.Proxy = [proxy](const URL&) -> Result<Route> { return Route{proxy, nullptr}; };
    }
    Transport t(std::move(cfg));
    for (const auto& m : c.methods) {
      Request req = Make(m, (c.viaProxy ? "http://service.example" : server.Base()) + "/v2/x");
      if (m != "GET") req.Body = std::string(c.bodyBytes, 'x');
      req.Deadline = Clock::now() + std::chrono::seconds(40);
      got[i].outs.push_back(t.RoundTrip(req));
    }
    got[i].connections = server.Connections();
  });
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto& outs = got[i].outs;
    ASSERT_EQ(outs.size(), c.methods.size());
    for (size_t k = 0; k + 1 < outs.size(); k++) {
      ASSERT_FALSE(outs[k].Err.has_value()) << outs[k].Err->Text();
      EXPECT_EQ(outs[k].Resp->StatusCode, 200);
    }
    const Outcome& last = outs.back();
    if (c.lastError.empty()) {
      ASSERT_FALSE(last.Err.has_value()) << last.Err->Text();
      EXPECT_EQ(last.Resp->StatusCode, 200);
    } else {
      ASSERT_TRUE(last.Err.has_value());
      EXPECT_NE(last.Err->Text().find(c.lastError), std::string::npos) << last.Err->Text();
    }
    // The kept-alive cases really kept their connection.
    EXPECT_EQ(got[i].connections, 1);
  }
}

// Through a tunnelling proxy the CONNECT answer is not the response's header: a new tunnel and a
// kept-alive one both wait for the destination's own header, and only for the response-header
// time-out.
TEST(Transport, TunnelledRequestsWaitForTheDestinationsHeader) {
  const testing::Certs& certs = testing::Certs::Get();
  ASSERT_TRUE(certs.ok);
  std::ifstream caFile(certs.ca);
  auto ca =
      std::make_shared<const std::string>(std::istreambuf_iterator<char>(caFile), std::istreambuf_iterator<char>());
  using S = HostileServer::Step;
  struct Case {
    const char* name;
    nlohmann::json second;  // the rule of the request to "/b"; one to "/a" is answered
    bool keptAlive;         // "/a" first, then "/b" on the same tunnel; else only "/b"
    std::chrono::seconds deadline;
    std::string error;
  };
  const Case cases[] = {
      {"header stalled on a new tunnel",
       {{"path", "/b"}, {"stall", "headers"}},
       false,
       std::chrono::seconds(40),
       "net/http: timeout awaiting response headers"},
      {"header stalled on a kept-alive tunnel",
       {{"path", "/b"}, {"stall", "headers"}},
       true,
       std::chrono::seconds(40),
       "net/http: timeout awaiting response headers"},
      {"body stalled on a new tunnel",
       {{"path", "/b"}, {"stall", "body"}, {"body", "0123456789"}},
       false,
       std::chrono::seconds(10),
       "context deadline exceeded (Client.Timeout or context cancellation while reading body)"},
      {"body stalled on a kept-alive tunnel",
       {{"path", "/b"}, {"stall", "body"}, {"body", "0123456789"}},
       true,
       std::chrono::seconds(10),
       "context deadline exceeded (Client.Timeout or context cancellation while reading body)"},
  };
  // The cases run at once, each with its own proxy, service and transport.
  struct Got {
    std::optional<Outcome> first, second;
    int connections = 0;
  };
  std::vector<Got> got(std::size(cases));
  RunAtOnce(std::size(cases), [&](size_t i) {
    const Case& c = cases[i];
    FakeService fake(true);
    fake.Script({{"rules", nlohmann::json::array({c.second, {{"path", "/a"}, {"body", "ok"}}})}});
    HostileServer proxy({S::kTunnel}, fake.Port());
    Dials dials;
    Transport::Config cfg{dials.Func(), nullptr, {}, {}};
    cfg.Timeout.ResponseHeader = std::chrono::seconds(5);
    cfg.TLS.RootCAs = ca;
    URL p = *ParseURL(proxy.Base());
    cfg.Proxy = [p](const URL&) -> Result<Route> { return Route{p, nullptr}; };
    Transport t(std::move(cfg));
    if (c.keptAlive) {
      Request first = Make("GET", fake.Base() + "/a");
      first.Deadline = Clock::now() + std::chrono::seconds(40);
      got[i].first = t.RoundTrip(first);
    }
    Request second = Make("GET", fake.Base() + "/b");
    second.Deadline = Clock::now() + c.deadline;
    got[i].second = t.RoundTrip(second);
    got[i].connections = proxy.Connections();
  });
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    if (c.keptAlive) {
      ASSERT_FALSE(got[i].first->Err.has_value()) << got[i].first->Err->Text();
      EXPECT_EQ(got[i].first->Resp->Body, "ok");
    }
    ASSERT_TRUE(got[i].second->Err.has_value());
    EXPECT_NE(got[i].second->Err->Text().find(c.error), std::string::npos) << got[i].second->Err->Text();
    EXPECT_EQ(got[i].connections, 1);
  }
}

// The TLS handshake time-out holds for every handshake of a new connection: the destination's,
// an https proxy's, and the destination's through a tunnel.
TEST(Transport, TLSHandshakeTimeoutHoldsForEveryConnection) {
  struct Case {
    const char* name;
    const char* proxyScheme;  // nullptr: direct
  };
  const Case cases[] = {{"direct", nullptr}, {"https proxy", "https"}, {"through a tunnel", "http"}};
  std::vector<Outcome> got(std::size(cases));
  RunAtOnce(std::size(cases), [&](size_t i) {
    const Case& c = cases[i];
    // A server that reads the client's hello as the start of a request and never answers.
    HostileServer silent({});
    HostileServer tunnel({HostileServer::Step::kTunnel}, silent.Port());
    Dials dials;
    Transport::Config cfg{dials.Func(), nullptr, {}, {}};
    cfg.Timeout.TLSHandshake = std::chrono::seconds(1);
    if (c.proxyScheme) {
      URL p = *ParseURL(std::string(c.proxyScheme) + "://127.0.0.1:" +
                        std::to_string(std::string(c.proxyScheme) == "https" ? silent.Port() : tunnel.Port()));
      cfg.Proxy = [p](const URL&) -> Result<Route> { return Route{p, nullptr}; };
    }
    Transport t(std::move(cfg));
    Request req = Make("GET", "https://127.0.0.1:" + std::to_string(silent.Port()) + "/x");
    req.Deadline = Clock::now() + std::chrono::seconds(40);
    got[i] = t.RoundTrip(req);
  });
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(got[i].Err.has_value());
    EXPECT_NE(got[i].Err->Text().find("net/http: TLS handshake timeout"), std::string::npos) << got[i].Err->Text();
  }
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
