#pragma once
// An HTTP/1.1 client on libcurl shaped like Go's net/http: a Transport that makes the exchanges
// (connections from our own dialer, kept-alive connections shared by every caller, per-request
// proxy choice, TLS roots, phase time-outs) and a Client that bounds a whole exchange and checks
// redirects. libcurl never resolves a name, never reads proxy variables and never follows a
// redirect; the dialer's error text reaches the caller.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/http/url.h"

namespace zr::platform::http {

using Duration = std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;
inline constexpr SteadyTime kNoDeadline = SteadyTime::max();

// Makes a connected stream socket to address ("host:port") before deadline; the error text is
// what the caller sees. The caller owns the descriptor.
using DialFunc =
    std::function<Result<int>(const std::string& network, const std::string& address, SteadyTime deadline)>;

// How one request travels: through an HTTP or HTTPS proxy (libcurl speaks to it over a connection
// from the dialer), and by which dialer (none: the transport's own).
struct Route {
  std::optional<URL> Proxy;
  DialFunc Dial;
};
// Chooses the route of a request by its URL; an error fails the request.
using ProxyFunc = std::function<Result<Route>(const URL& requestURL)>;

struct Timeouts {
  Duration TLSHandshake = std::chrono::seconds(15);
  Duration ResponseHeader = std::chrono::seconds(30);  // end of the request to the response's header
  Duration IdleConn = std::chrono::seconds(180);       // kept-alive connections idle this long are closed
};

struct TLSConfig {
  bool InsecureSkipVerify = false;  // no peer or host check
  // PEM text of the only root set; none: the system's roots as Go finds them (SSL_CERT_FILE,
  // SSL_CERT_DIR, else Debian's).
  std::shared_ptr<const std::string> RootCAs;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string Method = "GET";
  URL url;
  std::string urlText;  // url as given, for error texts
  HeaderList Header;
  std::optional<std::string> Body;
  SteadyTime Deadline = kNoDeadline;
  // Bytes of the response body kept in Response::Body; the rest is read, counted and dropped.
  size_t KeepBody = 0;

  // Set by the client: runs once when the deadline passes, in whichever phase.
  std::function<void()> OnDeadline;
  // Set by Transport::CancelRequest; the exchange ends at its next step.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
};

struct Response {
  int StatusCode = 0;
  std::string Status;  // "200 OK": the final response's, never a proxy's CONNECT answer
  HeaderList Header;
  int64_t ContentLength = -1;  // -1: unknown
  std::string Body;            // the first Request::KeepBody bytes
  uint64_t BodyBytes = 0;      // every body byte read
  // The first value of the header name (case-insensitive), or "".
  std::string Get(std::string_view name) const;
};

// What an exchange gives: a response, an error, or both (a refused redirect). Error texts read
// like Go's url.Error: `Post "https://…": …`.
struct Outcome {
  std::optional<Response> Resp;
  std::optional<Error> Err;
};

class Transport {
 public:
  struct Config {
    DialFunc Dial;    // required
    ProxyFunc Proxy;  // none: every request direct through Dial
    Timeouts Timeout;
    TLSConfig TLS;
  };
  explicit Transport(Config cfg);
  virtual ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One exchange, no redirect handling. Blocks the caller until the response and its whole body
  // are read, or an error.
  Outcome RoundTrip(Request& req);
  // Abandons req: its exchange ends at the next step with a cancellation error.
  virtual void CancelRequest(Request& req);

  // Makes the roots the only set (the https proxy's too). Before the first request.
  void SetRootCAs(std::shared_ptr<const std::string> pem);
  const TLSConfig& TLS() const { return cfg_.TLS; }

 private:
  struct Share;
  struct HandleLease;
  Config cfg_;
  std::unique_ptr<Share> share_;
};

// The process-wide transport that clients without one of their own use; none until set.
void SetDefaultTransport(std::shared_ptr<Transport> t);
std::shared_ptr<Transport> DefaultTransport();

// Refuses or allows a redirect to location; an error ends the call with the 3xx response.
using RedirectCheck = std::function<std::optional<Error>(const Request& req, const Response& resp)>;

class Client {
 public:
  Duration Timeout{0};  // 0: none
  RedirectCheck CheckRedirect;
  std::shared_ptr<Transport> transport;  // none: the default transport, taken as each request starts

  // The exchange under the client's time-out; a 301, 302, 303, 307 or 308 with a Location goes to
  // CheckRedirect (redirects are never followed).
  Outcome Do(Request& req);
};

// The process-wide default client; none until set.
void SetDefaultClient(std::shared_ptr<Client> c);
std::shared_ptr<Client> DefaultClient();

// Go's error operation name of a method: "Post", "Get".
std::string ErrorOp(std::string_view method);

namespace testing {
// Time-outs of the phases are scaled for tests: every fixed time-out is multiplied by num/den.
void ScaleTimeouts(int num, int den);
Duration Scaled(Duration d);
}  // namespace testing

}  // namespace zr::platform::http
