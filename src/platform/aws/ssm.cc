/*
 * Sends one GetParametersByPath request as a JSON POST through libcurl, signed by libcurl's SigV4
 * support from the client's Config. It turns the reply into a page of parameters or an error. Body
 * and header callbacks fill a per-call Reply, capping the body size and picking up the request id,
 * and the body is then parsed with a bounded reader. Every error goes through one lambda that
 * prefixes the operation name and blanks out the secret key and session token.
 */
#include "platform/aws/ssm.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/json/bounded.h"

namespace zr::platform::aws::ssm {
namespace {

// A page holds at most 10 parameters of at most 8 KiB each with their names and ARNs, some
// 130 KiB, or six times that with every byte escaped; the parsed tree of a larger body could cost
// hundreds of megabytes.
constexpr size_t kMaxResponseBytes = 2 << 20;
constexpr std::string_view kOperation = "operation error SSM: GetParametersByPath, ";

void GlobalInit() {
  static std::once_flag once;
  // Runs curl_global_init at most once per process, on whichever thread makes the first request.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Reply {
  std::string body;
  bool too_large = false;
  std::string request_id;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Reply*>(user);
  const size_t len = size * n;
  // The running total is checked before appending, so the body never grows past 2 MiB; a 3 MiB
  // reply stops at the first chunk that would cross it.
  if (r->body.size() + len > kMaxResponseBytes) {
    // Set so the caller reports the size limit rather than libcurl's generic write error.
    r->too_large = true;
    return 0;  // aborts the transfer
  }
  r->body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Reply*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  constexpr std::string_view kName = "x-amzn-requestid:";
  // The line must be strictly longer than the name, so a line carrying only the name is ignored.
  // The name matches in any letter case.
  if (line.size() > kName.size()) {
    bool match = true;
    for (size_t i = 0; i < kName.size() && match; i++) {
      char c = line[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      match = c == kName[i];
    }
    if (match) {
      std::string_view v = line.substr(kName.size());
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
      // Blanks and the line ending are trimmed; if the header appears more than once, the last one
      // wins.
      r->request_id.assign(v);
    }
  }
  return len;
}

void ReplaceAll(std::string& s, const std::string& what, std::string_view with) {
  // An empty what, such as an absent session token, would match everywhere, so it replaces
  // nothing.
  if (what.empty()) return;
  // The search resumes past the inserted text, so the replacement itself is never scanned again.
  for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size())) {
    s.replace(pos, what.size(), with);
  }
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string StringField(const nlohmann::json& obj, const char* a, const char* b = nullptr) {
  // Tries a, then b. A key that is present but not a string counts as missing, and if neither is
  // found the result is an empty string.
  for (const char* k : {a, b}) {
    if (!k) continue;
    auto it = obj.find(k);
    if (it != obj.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

}  // namespace

Client::Client(Config cfg, std::string endpoint) : cfg_(std::move(cfg)), endpoint_(std::move(endpoint)) {}

Client Client::NewFromConfig(Config cfg) {
  std::string endpoint = EndpointURL("ssm", cfg.Region);
  return Client(std::move(cfg), std::move(endpoint));
}

Result<std::optional<GetParametersByPathOutput>> Client::GetParametersByPath(const GetParametersByPathInput& in) const {
  // Whatever the server or libcurl says goes into the error text, but never a secret, even when
  // the server echoes the canonical request (which holds the session token).
  auto fail = [this](std::string text) {
    ReplaceAll(text, cfg_.Creds.SecretAccessKey, "<redacted>");
    ReplaceAll(text, cfg_.Creds.SessionToken, "<redacted>");
    return Err(std::string(kOperation) + text);
  };

  // Recursive and NextToken are sent only when set, so a first page carries just Path and
  // WithDecryption.
  nlohmann::json req = {{"Path", in.Path}, {"WithDecryption", in.WithDecryption}};
  if (in.Recursive) req["Recursive"] = true;
  if (!in.NextToken.empty()) req["NextToken"] = in.NextToken;
  // Compact output; invalid UTF-8 in the path or token is replaced instead of throwing.
  const std::string body = req.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  std::string url = endpoint_;
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos || url.find('/', scheme + 3) == std::string::npos) url += "/";

  GlobalInit();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return fail("cannot create a libcurl handle");
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/x-amz-json-1.1");
  headers = curl_slist_append(headers, "X-Amz-Target: AmazonSSM.GetParametersByPath");
  if (!cfg_.Creds.SessionToken.empty()) {
    // Signed by libcurl along with the other headers of the list.
    headers = curl_slist_append(headers, ("X-Amz-Security-Token: " + cfg_.Creds.SessionToken).c_str());
  }
  std::unique_ptr<curl_slist, CurlFree> header_list(headers);
  // For region eu-west-1 this is "aws:amz:eu-west-1:ssm", the provider, region and service that
  // libcurl signs for.
  const std::string sigv4 = "aws:amz:" + cfg_.Region + ":ssm";
  char errbuf[CURL_ERROR_SIZE] = {0};
  Reply reply;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connect_timeout_.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(timeout_.count()));
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl keeps a pointer to body rather than a copy, so body must outlive curl_easy_perform,
  // which it does as a local.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4.c_str());
  curl_easy_setopt(h, CURLOPT_USERNAME, cfg_.Creds.AccessKeyID.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, cfg_.Creds.SecretAccessKey.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  const CURLcode rc = curl_easy_perform(h);
  // Checked before rc: the abort in OnBody also makes the transfer fail, and this message is the
  // clearer one.
  if (reply.too_large) return fail("response body larger than 2 MiB");
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return fail("https request failed: " + why);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

  // Within the bounds of a service reply; a document beyond them reads as no object at all.
  auto parsed = platform::json::ParseBounded(reply.body);
  // A failed parse becomes a discarded value, which is not an object, so the error branch below
  // falls back to UnknownError.
  const nlohmann::json doc = parsed ? std::move(*parsed) : nlohmann::json(nlohmann::json::value_t::discarded);
  if (status < 200 || status > 299) {
    std::string code, message;
    if (doc.is_object()) {
      code = StringField(doc, "__type", "code");
      // A namespaced type such as "prefix#InvalidSignatureException" keeps only the part after the
      // last '#'.
      if (const size_t hash = code.rfind('#'); hash != std::string::npos) code.erase(0, hash + 1);
      message = StringField(doc, "message", "Message");
    }
    if (code.empty()) code = "UnknownError";
    return fail("https response error StatusCode: " + std::to_string(status) + ", RequestID: " + reply.request_id +
                ", api error " + code + ": " + message);
  }
  // Checked before the parse result, so a 2xx reply with no body gives an empty result, not a
  // decode error.
  if (reply.body.empty()) return std::optional<GetParametersByPathOutput>();
  if (!parsed) return fail("failed to decode response body: " + parsed.error().Text());
  if (!doc.is_object()) return fail("failed to decode response body: not a JSON object");

  GetParametersByPathOutput out;
  out.NextToken = StringField(doc, "NextToken");
  if (auto it = doc.find("Parameters"); it != doc.end() && it->is_array()) {
    for (const auto& p : *it) {
      if (!p.is_object()) {
        // A null or other non-object entry stays an empty optional, which keeps the positions of
        // the other entries.
        out.Parameters.emplace_back();
        continue;
      }
      Parameter param;
      if (auto n = p.find("Name"); n != p.end() && n->is_string()) param.Name = n->get<std::string>();
      if (auto v = p.find("Value"); v != p.end() && v->is_string()) param.Value = v->get<std::string>();
      out.Parameters.emplace_back(std::move(param));
    }
  }
  return std::optional<GetParametersByPathOutput>(std::move(out));
}

}  // namespace zr::platform::aws::ssm
