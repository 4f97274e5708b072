/*
 * Carries out the API client's calls. makeRequest takes each call from body compression through
 * URL and header assembly to the HTTP exchange and counts it. It then either decodes the reply
 * into the caller's result or warns about an unexpected body. GzipBody compresses with a
 * per-thread zlib stream that is reset rather than rebuilt between bodies. Each client keeps its
 * counters under statsMux_, and every client from NewClient stays in a process-wide registry that
 * the free GetStats sums under its own lock.
 */
#include "api-client/client.h"

#include <zlib.h>

#include <limits>

#include "log/log.h"
#include "platform/http/shown.h"
#include "platform/json/bounded.h"
#include "platform/sync/guarded.h"
#include "platform/sync/lock.h"

namespace zr::api_client {

namespace {

platform::sync::Guarded<std::string>& BaseURI() {
  static platform::sync::Guarded<std::string> uri{"https://api.zorvane.com"};
  return uri;
}

// Every client NewClient made, for GetStats.
struct Registry {
  platform::sync::Mutex mu;
  // Shared owners that are never removed, so a registered client outlives every other holder and
  // its counts stay in the totals.
  std::vector<std::shared_ptr<Client>> clients GUARDED_BY(mu);
};
Registry& Clients() {
  static Registry r;
  return r;
}

}  // namespace

void SetAPIBaseURI(std::string uri) { BaseURI().Store(std::move(uri)); }

std::string APIBaseURI() { return BaseURI().Load(); }

void ProcessLogger::Warn(std::string_view line) { log::Warnf("%s", line); }

Client::Client(std::string token) : token_(std::move(token)) {
  headers_["Accept"] = "application/json";
  headers_["Cache-Control"] = "no-cache, no-store";
  headers_["Pragma"] = "no-cache";
  headers_["Authorization"] = "Bearer " + token_;
  headers_["User-Agent"] = "zorvane-cpp-api-client/" + std::string(kClientVersion);
  http_ = std::make_shared<platform::http::Client>();
  http_->Timeout = platform::http::testing::Scaled(kTimeout);
  http_->CheckRedirect = [](const platform::http::Request&, const platform::http::Response&) -> std::optional<Error> {
    return Error("api-client does not follow HTTP redirects");
  };
}

// Escapes by hand: letters, digits and -_.~ stay as they are, a space becomes '+', and any other
// byte becomes %XX in upper-case hex. For example {"q": "a b/c"} gives "?q=a+b%2Fc", with pairs in
// the map's key order.
std::string Client::buildQueryString(const Params& params) {
  if (params.empty()) return "";
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto escape = [](std::string& out, std::string_view s) {
    for (unsigned char c : s) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  };
  std::string out = "?";
  bool first = true;
  for (const auto& [k, v] : params) {
    if (!first) out += '&';
    first = false;
    escape(out, k);
    out += '=';
    escape(out, v);
  }
  return out;
}

namespace {

// One compressor per thread, reset between bodies: its buffers (a quarter megabyte) are made once.
// Bodies up to kScratchBytes compress into a kept scratch buffer and leave as a string of their
// compressed size: no zero-filled buffer of the worst-case size per body, and no churn of the heap's
// top that would give pages back to the system and fault them in again on the next body.
constexpr size_t kScratchBytes = 256 << 10;

struct Deflater {
  z_stream z{};
  bool ready = false;
  int level = 0;
  std::string scratch;  // grown to the largest bound seen, up to kScratchBytes
  ~Deflater() {
    if (ready) deflateEnd(&z);
  }
  bool Start(int l) {
    // At the same level a reset keeps the allocated buffers; another level, or a stream never
    // started, needs a fresh init.
    if (ready && level == l) return deflateReset(&z) == Z_OK;
    if (ready) deflateEnd(&z);
    z = z_stream{};
    // Window bits 15 + 16 ask zlib for a gzip wrapper instead of a zlib one.
    ready = deflateInit2(&z, l, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    level = l;
    return ready;
  }
  // One deflate call into out[0, size), which deflateBound makes large enough.
  bool Compress(std::string_view data, unsigned char* out, size_t size) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out;
    z.avail_out = static_cast<uInt>(size);
    return deflate(&z, Z_FINISH) == Z_STREAM_END;
  }
};

}  // namespace

Result<std::string> GzipBody(std::string_view data, int level) {
  thread_local Deflater d;
  // Keeps the input, and the output bound derived from it, within the uInt range that avail_in and
  // avail_out hold.
  if (data.size() > std::numeric_limits<uInt>::max() / 2) return Err(std::string("gzip: body too large"));
  if (!d.Start(level)) return Err(std::string("gzip: cannot start the compressor"));
  const size_t bound = deflateBound(&d.z, data.size()) + 32;
  std::string out;
  // Small bodies compress into the thread's kept scratch buffer; a larger bound goes to a fresh
  // string that becomes the result itself.
  std::string& buf = bound <= kScratchBytes ? d.scratch : out;
  if (buf.size() < bound) buf.resize(bound);
  if (!d.Compress(data, reinterpret_cast<unsigned char*>(buf.data()), buf.size())) {
    // Resets the stream, so the thread's next body starts from a clean state.
    d.Start(level);
    return Err(std::string("gzip: compression failed"));
  }
  const size_t n = buf.size() - d.z.avail_out;
  // Copies just the n compressed bytes and leaves the scratch buffer at its grown size.
  if (&buf == &d.scratch) return d.scratch.substr(0, n);
  out.resize(n);
  return out;
}

namespace {

// Accepts only HTTP token characters, that is, printable ASCII other than space and the listed
// separators: "GET" passes, while "GE T" and "" fail.
bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

// Returns true for an empty string too, which is how an empty reply body is recognised.
bool AllSpace(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  return true;
}

// The segment a request's body bytes count under.
std::string Segment(std::string_view path) {
  std::string seg;
  // Takes the text between the first and second slash. "/agents/42" gives "agents", and "/queries"
  // gives "queries" because npos - 1 runs past the end and substr clamps it. "/" and "//x" give
  // "_".
  if (path.size() > 1 && path[0] == '/') seg = std::string(path.substr(1, path.find('/', 1) - 1));
  return seg.empty() ? "_" : seg;
}

}  // namespace

CallResult Client::makeRequest(std::string_view method, std::string_view path, const Params& params,
                               const std::optional<std::string>& jsonBody, const ResultDecoder* result) {
  CallResult r;
  // Returns before anything is compressed or sent, so read-only writes add nothing to the
  // counters.
  if (readOnly_ && method != "GET" && method != "HEAD") {
    r.Response = ApiResponse{200, "200 OK", {}, 0};
    return r;
  }
  platform::http::Request req;
  size_t sent = 0;
  if (jsonBody) {
    auto z = GzipBody(*jsonBody, compressionLevel_);
    if (!z) {
      r.Err = z.error();
      return r;
    }
    sent = z->size();
    req.Body = std::move(*z);
  }
  req.urlText = platform::gofmt::Sprintf("%s/%s%s%s", APIBaseURI(), kAPIVersion, path, buildQueryString(params));
  if (!ValidMethod(method)) {
    r.Err = Error(platform::gofmt::Sprintf("net/http: invalid method %q", method));
    return r;
  }
  auto u = platform::http::ParseURL(req.urlText);
  if (!u) {
    r.Err = u.error();
    return r;
  }
  req.url = std::move(*u);
  req.Method = std::string(method);
  for (const auto& [k, v] : headers_) req.Header.emplace_back(k, v);
  req.Header.emplace_back("Content-Type", "application/json");
  if (jsonBody) req.Header.emplace_back("Content-Encoding", "gzip");
  // With a result to fill, one byte beyond kMaxResultBytes is kept, so an over-long reply can be
  // told from one exactly at the limit. Otherwise only the bytes a warning can show are kept.
  req.KeepBody = result ? kMaxResultBytes + 1 : kPayloadShown;

  platform::http::Outcome out = http_->Do(req);
  {
    // Counted after the exchange whether or not it succeeded; body bytes go under the path's
    // segment only when a body was sent.
    platform::sync::MutexLock<platform::sync::Mutex> l(statsMux_);
    requestCount_++;
    if (sent > 0) bytesSent_[Segment(path)] += sent;
  }
  if (out.Err) r.Err = out.Err;
  if (!out.Resp) {
    if (!r.Err) r.Err = Error("HTTP nil response");
    return r;
  }
  platform::http::Response& resp = *out.Resp;
  r.Response = ApiResponse{resp.StatusCode, resp.Status, resp.Header, resp.ContentLength};
  // A transport error takes precedence; otherwise a status above 299 becomes the error, which
  // names the compressed bytes sent.
  if (!r.Err && resp.StatusCode > 299)
    r.Err = Error(platform::gofmt::Sprintf("HTTP Status Code: %s [sending %d bytes]", resp.Status, sent));
  bool decoded = false;
  // An unknown length (-1) still leads to decoding; only a known zero length or a HEAD request
  // skips it.
  if (result && resp.ContentLength != 0 && method != "HEAD") {
    decoded = true;
    std::optional<Error> derr;
    // An over-long reply fails here, and an all-whitespace body whose length is known fails as
    // EOF.
    if (resp.BodyBytes > kMaxResultBytes) {
      derr = Error(platform::gofmt::Sprintf("api-client: reply of more than %d bytes", kMaxResultBytes));
    } else if (AllSpace(resp.Body)) {
      // An empty reply of unknown length is no error.
      if (resp.ContentLength != -1) derr = Error("EOF");
    } else {
      // The first value, as a stream decoder reads it, within the bounds of a service reply.
      auto doc =
          platform::json::ParseBounded(resp.Body, platform::json::kReplyLimits, platform::json::Extent::kFirstValue);
      if (!doc) {
        derr = doc.error();
      } else if (auto s = (*result)(*doc); !s) {
        derr = s.error();
      }
    }
    // An earlier transport or status error is kept over a decoding error.
    if (derr && !r.Err) r.Err = std::move(derr);
  }
  // The warning needs a successful call whose reply was not decoded, had a body, and has a logger
  // to go to.
  if (!r.Err && !decoded && resp.BodyBytes > 0 && log_) {
    // A service (or a proxy on the way) may echo the token.
    std::string shown =
        platform::http::HideSecrets(resp.Body, platform::http::ExchangeSecrets(nullptr, nullptr, req.Header))
            .substr(0, kPayloadShown);
    // Control and non-ASCII bytes become '.', so the quoted excerpt stays on one printable line.
    for (char& c : shown)
      if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) c = '.';
    log_->Warnf("%s %s unexpected payload[%d] %q", method, path, resp.BodyBytes, shown);
  }
  return r;
}

Stats Client::GetStats() const {
  platform::sync::MutexLock<platform::sync::Mutex> l(statsMux_);
  Stats s;
  s.Requests = requestCount_;
  for (const auto& [k, v] : bytesSent_) s.Bytes += v;
  s.BySegment = bytesSent_;
  return s;
}

std::shared_ptr<Client> NewClient(std::string token) {
  auto c = std::make_shared<Client>(std::move(token));
  Registry& r = Clients();
  platform::sync::MutexLock l(r.mu);
  r.clients.push_back(c);
  return c;
}

Stats GetStats() {
  Stats total;
  Registry& r = Clients();
  platform::sync::MutexLock l(r.mu);
  // Each client's own lock is taken while the registry lock is held, so the lock order is registry
  // first, then client.
  for (const auto& c : r.clients) {
    Stats s = c->GetStats();
    total.Requests += s.Requests;
    total.Bytes += s.Bytes;
    for (const auto& [k, v] : s.BySegment) total.BySegment[k] += v;
  }
  return total;
}

}  // namespace zr::api_client
