#pragma once
// The one client of the service's HTTPS API. Every service call goes through makeRequest: it builds
// the URL, sets the fixed headers, sends the body as gzip-compressed JSON, bounds the exchange to
// 60 s, turns unsuccessful status codes into errors, decodes a JSON result when asked, warns about
// replies that carry an unexpected body, and counts requests and body bytes per first path segment.
//
// The HTTP exchange itself goes through the process-wide transport that wirenet::NetSetup installs
// (dialer, proxy, TLS, time-outs); the client has none of its own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "platform/gofmt/gofmt.h"
#include "platform/http/http.h"
#include "platform/sync/annotations.h"
#include "platform/sync/mutex.h"

namespace zr::api_client {

// The overall time-out of one call.
inline constexpr std::chrono::seconds kTimeout{60};
// The client library's version, sent in User-Agent.
inline constexpr std::string_view kClientVersion = "v0.2.4";
// The API version, the first segment of every request path.
inline constexpr std::string_view kAPIVersion = "v2";
// Replies decoded into a result are read up to this many bytes; a longer one is an error and the
// result is left untouched.
inline constexpr size_t kMaxResultBytes = 16 << 20;
// Bytes of an unexpected reply body shown in the warning.
inline constexpr size_t kPayloadShown = 50;

// The base URL of the service API. The driver replaces it with the api-uri option before it makes
// the client; it is read by every request.
void SetAPIBaseURI(std::string uri);
std::string APIBaseURI();

// The sink of the unexpected-payload warning.
class Logger {
 public:
  virtual ~Logger() = default;
  // One formatted warning line.
  virtual void Warn(std::string_view line) = 0;
  template <class... A>
  void Warnf(std::string_view format, const A&... args) {
    Warn(platform::gofmt::Sprintf(format, args...));
  }
};

// Forwards to the process log: the warning becomes a WARN line.
class ProcessLogger final : public Logger {
 public:
  void Warn(std::string_view line) override;
};

// Header names in canonical form ("Content-Type") and their values.
using Header = std::map<std::string, std::string>;

// The response of a call: status code and text ("200 OK"), the response's header, its content
// length (-1 when unknown). The body has been consumed by the call.
struct ApiResponse {
  int StatusCode = 0;
  std::string Status;
  std::vector<std::pair<std::string, std::string>> ResponseHeader;
  int64_t ContentLength = -1;
};

// What every call returns: the response when one came, and the error when there is one. A response
// with a status above 299, or a refused redirect, comes together with its error.
struct CallResult {
  std::optional<ApiResponse> Response;
  std::optional<Error> Err;
  bool Ok() const { return !Err.has_value(); }
};

// Where a JSON reply goes. The parsed document is handed over; the decoder returns the error a
// value of the wrong shape gives (the caller's result is left as it was then), or success. Only
// called for a reply that holds a JSON value.
using ResultDecoder = std::function<Status(const nlohmann::json& doc)>;

// Query parameters: key to value, encoded sorted by key.
using Params = std::map<std::string, std::string>;

// Request and body-byte counters.
struct Stats {
  uint64_t Requests = 0;                      // requests handed to the HTTP client
  uint64_t Bytes = 0;                         // compressed body bytes sent, all segments
  std::map<std::string, uint64_t> BySegment;  // first path segment ("_" when none) to body bytes
};

// The service handles; each holds only a reference to its client and is defined with the
// service operations.
class AgentsService;
class EventsService;
class QueriesService;

class Client {
 public:
  // Use NewClient: every client goes into the process-wide registry that GetStats() sums.
  explicit Client(std::string token);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // When set, only GET and HEAD requests reach the network; the others return 200 "200 OK"
  // unsent and uncounted. Set once, right after NewClient.
  void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }
  bool ReadOnly() const { return readOnly_; }
  // The warning sink (none by default: the warning is dropped). Set once, right after NewClient;
  // log must outlive the client.
  void SetLog(Logger* log) { log_ = log; }

  // method, path below the API version (beginning with "/", may carry its own query text), query
  // parameters, the body as JSON text (none: no body), where to decode a JSON reply (none: the
  // reply is drained and a non-empty one warned about).
  CallResult makeRequest(std::string_view method, std::string_view path, const Params& params,
                         const std::optional<std::string>& jsonBody, const ResultDecoder* result);

  // "" for no parameters, else "?" and key=value pairs sorted by key, query-encoded.
  static std::string buildQueryString(const Params& params);

  // (requests, total body bytes, body bytes per segment).
  Stats GetStats() const;

  // The default headers, fixed by the constructor.
  const Header& Headers() const { return headers_; }

  // The service handles (defined with the service operations).
  AgentsService Agents();
  EventsService Events();
  QueriesService Queries();

  // gzip level of request bodies (-1: zlib's default).
  int CompressionLevel() const { return compressionLevel_; }

 private:
  std::string token_;
  std::shared_ptr<platform::http::Client> http_;
  Header headers_;
  int compressionLevel_ = -1;
  bool readOnly_ = false;
  Logger* log_ = nullptr;

  mutable platform::sync::Mutex statsMux_;
  std::map<std::string, uint64_t> bytesSent_ GUARDED_BY(statsMux_);
  uint64_t requestCount_ GUARDED_BY(statsMux_) = 0;
};

// A request body as makeRequest sends it: gzip of the JSON at level (-1: zlib's default).
Result<std::string> GzipBody(std::string_view json, int level = -1);

// Makes a client for token and appends it to the process-wide registry (entries are never
// removed). Cannot fail.
std::shared_ptr<Client> NewClient(std::string token);

// Summed over every client made by NewClient.
Stats GetStats();

}  // namespace zr::api_client
