/*
 * Runs HTTP/1.1 requests through libcurl while producing Go net/http-style error texts and
 * timeouts. Transport::RoundTrip validates the request, picks a direct or proxied route, fills an
 * Exchange with everything the callbacks need and configures a pooled easy handle; during
 * curl_easy_perform libcurl calls OpenSocket to dial through the configured dial function,
 * OnSSLContext before each TLS handshake, OnHeader and OnBody as the response arrives, and
 * OnProgress repeatedly to enforce cancellation, the deadline, and the TLS-handshake and
 * response-header timeouts. Exchanges of one Transport share a libcurl connection cache and a pool
 * of idle handles in Transport::Share. Client::Do adds a client timeout and a redirect check, and
 * default transport and client live in guarded process-wide slots.
 */
#include "platform/http/http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/gofmt/gofmt.h"
#include "platform/http/shown.h"
#include "platform/sync/annotations.h"
#include "platform/sync/guarded.h"
#include "platform/sync/lock.h"
#include "platform/sync/mutex.h"

namespace zr::platform::http {

namespace {

using Clock = std::chrono::steady_clock;

// Ratio set by testing::ScaleTimeouts and applied by testing::Scaled to the TLS-handshake and
// response-header timeouts; atomic because progress callbacks of any exchange read it.
std::atomic<int> scaleNum{1};
std::atomic<int> scaleDen{1};

// call_once runs curl_global_init a single time per process, before the first share handle is
// made, however many Transports are built at once.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ASCII case-insensitive comparison for header names; the unsigned char cast keeps tolower defined
// for bytes above 0x7f.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool IsIPLiteral(std::string_view host) {
  if (host.empty()) return false;
  if (host.find(':') != std::string_view::npos) return true;
  for (char c : host)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.')) return false;
  return true;
}

// Used for a URL without an explicit port, both for the dial target and for the resolve entry, so
// the two agree.
std::string DefaultPort(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "socks5" || scheme == "socks") return "1080";
  return "80";
}

// A colon in the host means IPv6, so brackets are put back for the host:port form: "::1" with
// https gives "[::1]:443".
std::string HostPort(const URL& u) {
  std::string host = u.Hostname();
  std::string port = u.Port().empty() ? DefaultPort(u.Scheme) : u.Port();
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// The search resumes after the inserted text, so a replacement containing the pattern is not
// scanned again; an empty pattern returns the input unchanged, since it would match at every
// position. ReplaceAll("pwpw", "pw", "xxxxx") gives ten x's.
std::string ReplaceAll(std::string s, std::string_view what, std::string_view with) {
  if (what.empty()) return s;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + with.size()))
    s.replace(p, what.size(), with);
  return s;
}

// One TLS handshake, seen through OpenSSL's info callback. The connection's SSL_CTX owns it, so a
// kept-alive connection's later callbacks never reach an exchange that has ended.
struct TLSPhase {
  // Set by OnSSLContext just before the handshake starts; OnProgress times the handshake from
  // here.
  Clock::time_point start;
  // Atomic because OpenSSL's info callback writes it and OnProgress reads it.
  std::atomic<bool> done{false};
};

// Registered as the ex-data free function, so deleting the SSL_CTX deletes the heap shared_ptr
// stored on it; the TLSPhase lives until both that copy and the Exchange's copy are gone.
void FreeTLSPhase(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::shared_ptr<TLSPhase>*>(ptr);
}

// One ex-data index per process, registered on first use; the static local makes the registration
// happen once even with concurrent callers.
int TLSPhaseIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &FreeTLSPhase);
  return index;
}

// Only the handshake-done event matters: it marks the phase stored on this connection's SSL_CTX,
// so OnProgress stops timing it; a context holding no phase is ignored.
void OnTLSInfo(const SSL* ssl, int where, int) {
  if (!(where & SSL_CB_HANDSHAKE_DONE)) return;
  auto* p = static_cast<std::shared_ptr<TLSPhase>*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), TLSPhaseIndex()));
  if (p) (*p)->done = true;
}

// Everything one exchange keeps while libcurl runs it.
struct Exchange {
  Transport* transport = nullptr;
  Request* req = nullptr;
  DialFunc dial;
  std::string target;  // host:port the dialer connects to
  // Set for every proxied route; it prefixes dial errors with "proxyconnect tcp: " and makes a new
  // https connection expect a CONNECT answer first.
  bool viaHTTPProxy = false;
  bool tls = false;  // the URL is https
  Timeouts timeouts;

  // The dial failure's text, reported by RoundTrip ahead of libcurl's own connect error.
  std::optional<Error> dialErr;
  // libcurl's pretransfer time when a connection was dialled: a connection dialled again within
  // the exchange (a kept-alive one found dead) starts its phases afresh.
  curl_off_t preAtDial = 0;
  // The TLS handshakes of the connections made in this exchange: an https proxy's, the
  // destination's (through a tunnel or not).
  std::vector<std::shared_ptr<TLSPhase>> tlsPhases;
  // When OnProgress saw the whole request sent on the current connection; the response-header
  // timeout runs from here.
  std::optional<Clock::time_point> reqSent;
  bool gotHeader = false;       // the whole header of the destination's final (non-1xx) response
  bool connectAnswered = true;  // false until a tunnelling proxy's CONNECT answer has ended
  // Makes FireDeadline call OnDeadline at most once, whichever of OpenSocket, OnProgress or
  // RoundTrip notices the deadline first.
  bool deadlineFired = false;
  // Why OnProgress aborted the transfer; RoundTrip reports it ahead of every other error.
  std::optional<std::string> abortErr;
  CURL* curl = nullptr;

  // Built up by OnHeader and OnBody; each new status line clears the headers, so only the last
  // block's remain.
  Response resp;
  bool newBlock = true;              // the next header line starts a response
  std::string lastReason;            // as shown: escaped, credentials hidden
  std::vector<std::string> secrets;  // what a reason phrase must not show

  void FireDeadline() {
    if (deadlineFired) return;
    deadlineFired = true;
    if (req->OnDeadline) req->OnDeadline();
  }
  std::string DeadlineText() const {
    return gotHeader ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
                     : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
  }
};

// libcurl's chosen address is ignored: the socket comes from dialing target, the proxy or the
// destination, with the request's deadline. Only ordinary IP connections are dialled; any other
// purpose gets CURL_SOCKET_BAD. A failed dial keeps its text for RoundTrip and fires the deadline
// if it has passed.
curl_socket_t OpenSocket(void* clientp, curlsocktype purpose, struct curl_sockaddr* /*address*/) {
  auto* ex = static_cast<Exchange*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  auto fd = ex->dial("tcp", ex->target, ex->req->Deadline);
  if (!fd) {
    std::string text = fd.error().Text();
    if (ex->viaHTTPProxy) text = "proxyconnect tcp: " + text;
    ex->dialErr = Error(text);
    if (Clock::now() >= ex->req->Deadline) ex->FireDeadline();
    return CURL_SOCKET_BAD;
  }
  // The pretransfer time at dial lets OnProgress ignore a value left by an earlier connection of
  // the same exchange; the header state is reset so timing starts afresh on this connection.
  curl_easy_getinfo(ex->curl, CURLINFO_PRETRANSFER_TIME_T, &ex->preAtDial);
  ex->reqSent.reset();
  ex->gotHeader = false;
  ex->newBlock = true;
  // A new connection to an HTTP proxy for an https URL begins with the proxy's CONNECT answer.
  ex->connectAnswered = !(ex->viaHTTPProxy && ex->tls);
  return *fd;
}

// Called just before each TLS handshake of a new connection, the https proxy's included.
CURLcode OnSSLContext(CURL*, void* sslctx, void* clientp) {
  auto* ex = static_cast<Exchange*>(clientp);
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  // Each handshake gets a fresh phase: the one stored by an earlier handshake on this context is
  // deleted (the Exchange still holds its own copy), and the new one is stored as a heap
  // shared_ptr for FreeTLSPhase to delete with the context.
  auto phase = std::make_shared<TLSPhase>();
  phase->start = Clock::now();
  delete static_cast<std::shared_ptr<TLSPhase>*>(SSL_CTX_get_ex_data(ctx, TLSPhaseIndex()));
  if (!SSL_CTX_set_ex_data(ctx, TLSPhaseIndex(), new std::shared_ptr<TLSPhase>(phase))) return CURLE_OUT_OF_MEMORY;
  SSL_CTX_set_info_callback(ctx, &OnTLSInfo);
  // Kept so OnProgress can time this handshake even after the context's stored phase is replaced.
  ex->tlsPhases.push_back(std::move(phase));
  return CURLE_OK;
}

// libcurl 7.88 calls connect() once more even on an already connected socket. A socket whose
// non-blocking connect was left in progress (as DialTCP leaves it) answers that call with success;
// one connected by a blocking connect() would answer "already connected" and fail the request.
int SockOpt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

// libcurl passes one header line per call, including each status line and the blank line ending
// each block, for a proxy's CONNECT answer, interim 1xx answers and the final response alike.
// Returning the full length accepts the line; any other value would make libcurl abort the
// transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* userdata) {
  auto* ex = static_cast<Exchange*>(userdata);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Through an HTTP proxy to an https URL, blocks starting "200 Connection established", "100
  // Continue" and "200 OK" end in turn by setting connectAnswered, changing nothing, and setting
  // gotHeader.
  if (line.empty()) {
    // The end of a header block: the final response's unless it was the CONNECT answer or an
    // interim 1xx answer (101 switches protocols: final).
    if (!ex->newBlock) {
      const int code = ex->resp.StatusCode;
      if (!ex->connectAnswered) {
        ex->connectAnswered = true;
      } else if (code < 100 || code >= 200 || code == 101) {
        ex->gotHeader = true;
      }
    }
    ex->newBlock = true;
    return size * n;
  }
  // Only a line at a block's start beginning "HTTP/" is a status line. "HTTP/1.1 404 Not Found"
  // gives Status "404 Not Found", StatusCode 404 and lastReason "Not Found".
  if (ex->newBlock && line.substr(0, 5) == "HTTP/") {
    ex->newBlock = false;
    ex->resp.Header.clear();
    size_t sp = line.find(' ');
    std::string_view status = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
    ex->resp.Status = ShownPeerText(status, ex->secrets);
    std::string_view code = status.substr(0, status.find(' '));
    // Three digits, as HTTP has them; anything else reads as 0.
    ex->resp.StatusCode = 0;
    if (code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
      ex->resp.StatusCode = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    size_t rsp = status.find(' ');
    // Empty when nothing follows the code.
    ex->lastReason = rsp == std::string_view::npos ? std::string() : ShownPeerText(status.substr(rsp + 1), ex->secrets);
    return size * n;
  }
  // Any other line continues the block; a line with no colon is dropped, the value is trimmed of
  // spaces and tabs, the name is kept as sent, and repeated names all stay in order.
  ex->newBlock = false;
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    ex->resp.Header.emplace_back(std::string(line.substr(0, colon)), std::string(v));
  }
  return size * n;
}

// Keeps at most KeepBody bytes but counts every byte in BodyBytes, and returns the full length so
// the rest is discarded rather than aborting. With KeepBody 10 and two 8-byte chunks, the body
// keeps 8 then 2 bytes and BodyBytes reaches 16.
size_t OnBody(char* data, size_t size, size_t n, void* userdata) {
  auto* ex = static_cast<Exchange*>(userdata);
  size_t len = size * n;
  size_t keep = ex->req->KeepBody;
  if (ex->resp.Body.size() < keep) ex->resp.Body.append(data, std::min(len, keep - ex->resp.Body.size()));
  ex->resp.BodyBytes += len;
  return len;
}

// A nonzero return makes libcurl abort the transfer, and abortErr carries the text RoundTrip
// reports. Checks run in order: cancellation, the overall deadline, each TLS handshake's timeout,
// then the response-header timeout.
int OnProgress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* ex = static_cast<Exchange*>(clientp);
  auto now = Clock::now();
  if (ex->req->cancelled->load()) {
    // An earlier reason is kept: a deadline fired through Client::Do's hook also sets the cancel
    // flag, and the deadline text must win on the next call.
    if (!ex->abortErr) ex->abortErr = "net/http: request canceled";
    return 1;
  }
  if (now >= ex->req->Deadline) {
    ex->abortErr = ex->DeadlineText();
    ex->FireDeadline();
    return 1;
  }
  // Every TLS handshake of a connection made in this exchange (a kept-alive one has none).
  for (const auto& phase : ex->tlsPhases) {
    if (!phase->done && now - phase->start > testing::Scaled(ex->timeouts.TLSHandshake)) {
      ex->abortErr = "net/http: TLS handshake timeout";
      return 1;
    }
  }
  // The response header, on every connection: from the end of the request (header and body) to the
  // end of the final response's header.
  if (!ex->reqSent) {
    curl_off_t pre = 0;
    curl_easy_getinfo(ex->curl, CURLINFO_PRETRANSFER_TIME_T, &pre);
    size_t want = ex->req->Body ? ex->req->Body->size() : 0;
    if (pre > 0 && pre != ex->preAtDial && static_cast<size_t>(ulnow) >= want) ex->reqSent = now;
  } else if (!ex->gotHeader && now - *ex->reqSent > testing::Scaled(ex->timeouts.ResponseHeader)) {
    ex->abortErr = "net/http: timeout awaiting response headers";
    return 1;
  }
  return 0;
}

// Deleter for unique_ptr over libcurl's handle and list types.
struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The environment variable if set and non-empty, else the fallback, returned only if it exists as
// the wanted kind; the error_code overloads make a filesystem error count as absent instead of
// throwing.
std::optional<std::string> ExistingPath(const char* env, const char* fallback, bool dir) {
  const char* v = std::getenv(env);
  std::string p = v && *v ? v : fallback;
  std::error_code ec;
  if (dir) {
    // OpenSSL takes a colon-separated list of directories.
    if (p.find(':') != std::string::npos || std::filesystem::is_directory(p, ec)) return p;
    return std::nullopt;
  }
  if (std::filesystem::is_regular_file(p, ec)) return p;
  return std::nullopt;
}

// Function-local statics are built on first use; Guarded serializes Store and Load.
platform::sync::Guarded<std::shared_ptr<Transport>>& DefaultTransportSlot() {
  static platform::sync::Guarded<std::shared_ptr<Transport>> t;
  return t;
}
platform::sync::Guarded<std::shared_ptr<Client>>& DefaultClientSlot() {
  static platform::sync::Guarded<std::shared_ptr<Client>> c;
  return c;
}

}  // namespace

// The connection cache every exchange of one transport shares, with libcurl's locks.
struct Transport::Share {
  // Shares only the connection cache, so a live connection can be reused by any exchange of this
  // transport.
  CURLSH* sh = nullptr;
  // One mutex per libcurl lock kind, indexed by the kind libcurl passes to Lock and Unlock.
  std::array<platform::sync::BlockingMutex, CURL_LOCK_DATA_LAST + 1> locks;
  // Looked up once per transport, when Share is built.
  std::optional<std::string> caFile;
  std::optional<std::string> caDir;

  // Lock and Unlock come in separate callbacks, which the thread-safety analysis cannot pair.
  static void Lock(CURL*, curl_lock_data d, curl_lock_access, void* p) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Share*>(p)->locks[d].lock();
  }
  static void Unlock(CURL*, curl_lock_data d, void* p) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Share*>(p)->locks[d].unlock();
  }
  Share() {
    GlobalInit();
    sh = curl_share_init();
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    caFile = ExistingPath("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", false);
    caDir = ExistingPath("SSL_CERT_DIR", "/etc/ssl/certs", true);
  }
  // Idle handles were attached to sh through CURLOPT_SHARE, so they are cleaned up before sh.
  ~Share() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    curl_share_cleanup(sh);
  }

  // Easy handles are kept for the next exchange: making one costs more than the exchange itself.
  platform::sync::Mutex idleMux;
  std::vector<CURL*> idle GUARDED_BY(idleMux);
  // Handles returned beyond this many are cleaned up instead of kept.
  static constexpr size_t kMaxIdle = 16;
};

// An easy handle of the transport's pool for one exchange, reset and returned at its end.
struct Transport::HandleLease {
  // Takes the most recently returned idle handle under idleMux and creates a new one outside the
  // lock when none is idle; h stays null if curl_easy_init fails, which RoundTrip checks.
  explicit HandleLease(Share& s) : share(s) {
    {
      platform::sync::MutexLock<platform::sync::Mutex> l(share.idleMux);
      if (!share.idle.empty()) {
        h = share.idle.back();
        share.idle.pop_back();
      }
    }
    if (!h) h = curl_easy_init();
  }
  ~HandleLease() {
    if (!h) return;
    // Reset clears every option of the finished exchange, including callback data pointing at its
    // stack-held Exchange, before the handle can be taken again.
    curl_easy_reset(h);
    platform::sync::MutexLock<platform::sync::Mutex> l(share.idleMux);
    if (share.idle.size() < Share::kMaxIdle) {
      share.idle.push_back(h);
    } else {
      curl_easy_cleanup(h);
    }
  }
  Share& share;
  CURL* h = nullptr;
};

// The first header whose name matches case-insensitively; an absent header and an empty value both
// give "".
std::string Response::Get(std::string_view name) const {
  for (const auto& [k, v] : Header)
    if (EqualFold(k, name)) return v;
  return "";
}

Transport::Transport(Config cfg) : cfg_(std::move(cfg)), share_(std::make_unique<Share>()) {}
Transport::~Transport() = default;

void Transport::SetRootCAs(std::shared_ptr<const std::string> pem) { cfg_.TLS.RootCAs = std::move(pem); }

// Only sets the flag: OnProgress aborts on its next call, and RoundTrip checks it once just before
// perform.
void Transport::CancelRequest(Request& req) { req.cancelled->store(true); }

Outcome Transport::RoundTrip(Request& req) {
  Outcome out;
  const std::string op = ErrorOp(req.Method) + " " + gofmt::Sprintf("%q", req.urlText) + ": ";
  auto fail = [&](std::string text) {
    out.Err = Error(op + text);
    return out;
  };
  // Rejects control bytes other than tab, and DEL, in values, and in names anything up to space,
  // from DEL up, or a colon, before any connection is made.
  for (const auto& [k, v] : req.Header) {
    for (unsigned char c : v)
      if ((c < 0x20 && c != '\t') || c == 0x7f) return fail("net/http: invalid header field value for key " + k);
    for (unsigned char c : k)
      if (c <= 0x20 || c >= 0x7f || c == ':')
        return fail("net/http: invalid header field name " + gofmt::Sprintf("%q", k));
  }
  if (req.url.Scheme != "http" && req.url.Scheme != "https")
    return fail(gofmt::Sprintf("unsupported protocol scheme %q", req.url.Scheme));
  if (req.url.Hostname().empty()) return fail("http: no Host in request URL");

  Exchange ex;
  ex.transport = this;
  ex.req = &req;
  ex.timeouts = cfg_.Timeout;
  ex.tls = req.url.Scheme == "https";
  Route route;
  // The Proxy function picks the route per URL; its error ends the request.
  if (cfg_.Proxy) {
    auto r = cfg_.Proxy(req.url);
    if (!r) return fail(r.error().Text());
    route = std::move(*r);
  }
  // A route's own dial function overrides the transport's.
  ex.dial = route.Dial ? route.Dial : cfg_.Dial;
  std::string proxyPassword;
  std::string proxyText;
  if (route.Proxy && route.Proxy->Scheme != "http" && route.Proxy->Scheme != "https")
    return fail(gofmt::Sprintf("proxy scheme %q is not http or https", route.Proxy->Scheme));
  // Proxied requests dial the proxy; proxyText is rebuilt from scheme and host:port so credentials
  // stay out of it and go through separate options.
  if (route.Proxy) {
    ex.viaHTTPProxy = true;
    ex.target = HostPort(*route.Proxy);
    proxyText = route.Proxy->Scheme + "://" + ex.target;
    if (route.Proxy->Password) proxyPassword = *route.Proxy->Password;
  } else {
    ex.target = HostPort(req.url);
  }
  // Collects what ShownPeerText must hide in reason phrases: the proxy's credentials and, by what
  // is passed, the request headers.
  ex.secrets = ExchangeSecrets(route.Proxy && route.Proxy->HasUser ? &route.Proxy->Username : nullptr,
                               route.Proxy && route.Proxy->Password ? &*route.Proxy->Password : nullptr, req.Header);

  HandleLease curl(*share_);
  if (!curl.h) return fail("cannot create a libcurl handle");
  CURL* h = curl.h;
  ex.curl = h;
  // libcurl writes a detailed error here; the zero start means an empty first byte shows nothing
  // was written.
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.Header) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // An empty Expect removes the Expect: 100-continue header libcurl would otherwise add to a
  // request body.
  headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, CurlFree> headerList(headers);
  curl_slist* resolve = nullptr;
  if (std::string host = req.url.Hostname(); !IsIPLiteral(host))
    resolve = curl_slist_append(
        resolve,
        (host + ":" + (req.url.Port().empty() ? DefaultPort(req.url.Scheme) : req.url.Port()) + ":127.0.0.1").c_str());
  if (route.Proxy) {
    if (std::string host = route.Proxy->Hostname(); !IsIPLiteral(host))
      resolve = curl_slist_append(
          resolve,
          (host + ":" + (route.Proxy->Port().empty() ? DefaultPort(route.Proxy->Scheme) : route.Proxy->Port()) +
           ":127.0.0.1")
              .c_str());
  }
  std::unique_ptr<curl_slist, CurlFree> resolveList(resolve);

  auto now = Clock::now();
  // 0 means no deadline; otherwise the milliseconds left, at least 1, since 0 would turn libcurl's
  // timeouts off.
  auto remaining = [&]() -> long {
    if (req.Deadline == kNoDeadline) return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(req.Deadline - now).count();
    return ms < 1 ? 1 : static_cast<long>(ms);
  };

  curl_easy_setopt(h, CURLOPT_URL, req.urlText.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Redirects are not followed here; Client::Do checks them.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_SHARE, share_->sh);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(cfg_.Timeout.IdleConn).count()));
  // An empty proxy string, with an empty no-proxy list, turns off any proxy libcurl would take
  // from the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, route.Proxy ? proxyText.c_str() : "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  if (route.Proxy && route.Proxy->HasUser) {
    curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, route.Proxy->Username.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxyPassword.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  }
  curl_easy_setopt(h, CURLOPT_RESOLVE, resolveList.get());
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &ex);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &SockOpt);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &OnSSLContext);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  // Two seconds beyond the deadline, so OnProgress's texts normally win.
  if (long ms = remaining(); ms > 0) {
    // Backstops: the phases and the deadline are watched by OnProgress.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms + 2000);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms + 2000);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
  // HEAD sends no body; any method with a body sends it through POSTFIELDS and CUSTOMREQUEST;
  // POST, PUT or PATCH without one sends an empty body of length 0. POSTFIELDS reads req.Body in
  // place, which lives through perform.
  if (req.Method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.Body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.Body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body->size()));
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  } else if (req.Method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    if (req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }
  }
  const TLSConfig& tls = cfg_.TLS;
  // Turns off peer and host checks for both the destination and the proxy.
  if (tls.InsecureSkipVerify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  }
  // The blob stays in this frame through perform, and NOCOPY has libcurl read the PEM in place;
  // file and path are cleared so only the blob is used.
  curl_blob blob{};
  if (tls.RootCAs) {
    blob.data = const_cast<char*>(tls.RootCAs->data());
    blob.len = tls.RootCAs->size();
    blob.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  } else {
    // System paths found when Share was built; null leaves the option unset.
    const char* file = share_->caFile ? share_->caFile->c_str() : nullptr;
    const char* dir = share_->caDir ? share_->caDir->c_str() : nullptr;
    curl_easy_setopt(h, CURLOPT_CAINFO, file);
    curl_easy_setopt(h, CURLOPT_CAPATH, dir);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, file);
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, dir);
  }

  // OnProgress only runs once the transfer has started, so an earlier cancellation is caught here.
  if (req.cancelled->load()) return fail("net/http: request canceled");
  CURLcode rc = curl_easy_perform(h);
  // Hides the proxy password in every text from libcurl, the dialer or a reason phrase.
  auto sanitize = [&](std::string text) {
    if (!proxyPassword.empty()) text = ReplaceAll(std::move(text), proxyPassword, "xxxxx");
    return text;
  };
  // Error precedence: OnProgress's reason, a dial failure, libcurl's timeout backstop shown as the
  // deadline, a failed CONNECT answer shown as its reason phrase, then libcurl's own text.
  if (rc != CURLE_OK) {
    if (ex.abortErr) return fail(*ex.abortErr);
    if (ex.dialErr) return fail(sanitize(ex.dialErr->Text()));
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      ex.FireDeadline();
      return fail(ex.DeadlineText());
    }
    long connectCode = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    if (route.Proxy && connectCode != 0 && connectCode / 100 != 2 && !ex.gotHeader)
      return fail(ex.lastReason.empty() ? "unknown status code" : sanitize(ex.lastReason));
    return fail(sanitize(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc))));
  }
  // -1 when libcurl knows no length; statuses that carry no body get 0.
  curl_off_t cl = -1;
  curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
  ex.resp.ContentLength = cl;
  if (ex.resp.StatusCode == 204 || ex.resp.StatusCode == 304 || (ex.resp.StatusCode >= 100 && ex.resp.StatusCode < 200))
    ex.resp.ContentLength = 0;
  out.Resp = std::move(ex.resp);
  return out;
}

void SetDefaultTransport(std::shared_ptr<Transport> t) { DefaultTransportSlot().Store(std::move(t)); }
std::shared_ptr<Transport> DefaultTransport() { return DefaultTransportSlot().Load(); }
void SetDefaultClient(std::shared_ptr<Client> c) { DefaultClientSlot().Store(std::move(c)); }
std::shared_ptr<Client> DefaultClient() { return DefaultClientSlot().Load(); }

// Uses the client's transport or else the default; a client Timeout can only tighten the request's
// deadline, and reaching the deadline cancels through the transport.
Outcome Client::Do(Request& req) {
  std::shared_ptr<Transport> t = transport ? transport : DefaultTransport();
  if (!t)
    return Outcome{std::nullopt,
                   Error(ErrorOp(req.Method) + " " + gofmt::Sprintf("%q", req.urlText) + ": http: no transport")};
  if (Timeout > Duration::zero()) {
    auto d = Clock::now() + std::chrono::duration_cast<Clock::duration>(Timeout);
    if (d < req.Deadline) req.Deadline = d;
    Transport* tp = t.get();
    req.OnDeadline = [tp, &req] { tp->CancelRequest(req); };
  }
  Outcome out = t->RoundTrip(req);
  // Redirects are not followed: for a redirect with a Location, CheckRedirect may fail it, its
  // error wrapped with the Location URL, while the response is still returned.
  if (out.Resp && !out.Err) {
    int c = out.Resp->StatusCode;
    if (c == 301 || c == 302 || c == 303 || c == 307 || c == 308) {
      std::string loc = out.Resp->Get("Location");
      if (!loc.empty() && CheckRedirect) {
        if (auto e = CheckRedirect(req, *out.Resp))
          out.Err = Error(ErrorOp(req.Method) + " " + gofmt::Sprintf("%q", loc) + ": " + e->Text());
      }
    }
  }
  return out;
}

// Keeps the first character and lowers the rest: "GET" gives "Get", "DELETE" gives "Delete".
std::string ErrorOp(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); i++) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

namespace testing {
void ScaleTimeouts(int num, int den) {
  scaleNum = num;
  scaleDen = den;
}
// Multiplies before dividing, so with 1/4 a 10s timeout becomes a quarter of it without first
// losing precision to the division.
Duration Scaled(Duration d) { return d * scaleNum.load() / scaleDen.load(); }
}  // namespace testing

}  // namespace zr::platform::http
