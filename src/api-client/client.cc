#include "api-client/client.h"

#include <mutex>

#include "log/log.h"
#include "platform/sync/lock.h"

namespace zr::api_client {

namespace {

platform::sync::Mutex baseMux;
std::string& BaseURI() {
  static std::string uri = "https://api.zorvane.com";
  return uri;
}

platform::sync::Mutex registryMux;
std::vector<std::shared_ptr<Client>>& Registry() {
  static std::vector<std::shared_ptr<Client>> clients;
  return clients;
}

}  // namespace

void SetAPIBaseURI(std::string uri) {
  platform::sync::MutexLock<platform::sync::Mutex> l(baseMux);
  BaseURI() = std::move(uri);
}

std::string APIBaseURI() {
  platform::sync::MutexLock<platform::sync::Mutex> l(baseMux);
  return BaseURI();
}

void ProcessLogger::Warn(std::string_view line) { log::Warnf("%s", line); }

Client::Client(std::string token) : token_(std::move(token)) {
  headers_["Accept"] = "application/json";
  headers_["Cache-Control"] = "no-cache, no-store";
  headers_["Pragma"] = "no-cache";
  headers_["Authorization"] = "Bearer " + token_;
  headers_["User-Agent"] = "zorvane-cpp-api-client/" + std::string(kClientVersion);
}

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

CallResult Client::makeRequest(std::string_view method, std::string_view /*path*/, const Params& /*params*/,
                               const std::optional<std::string>& /*jsonBody*/, const ResultDecoder* /*result*/) {
  CallResult r;
  if (readOnly_ && method != "GET" && method != "HEAD") {
    r.Response = ApiResponse{200, "200 OK", {}, 0};
    return r;
  }
  r.Err = Error("HTTP transport not built yet");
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
  platform::sync::MutexLock<platform::sync::Mutex> l(registryMux);
  Registry().push_back(c);
  return c;
}

Stats GetStats() {
  Stats total;
  platform::sync::MutexLock<platform::sync::Mutex> l(registryMux);
  for (const auto& c : Registry()) {
    Stats s = c->GetStats();
    total.Requests += s.Requests;
    total.Bytes += s.Bytes;
    for (const auto& [k, v] : s.BySegment) total.BySegment[k] += v;
  }
  return total;
}

}  // namespace zr::api_client
