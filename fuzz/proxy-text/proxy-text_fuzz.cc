// Proxy texts: URL parsing, FromURL, NO_PROXY lists and the environment rules. No error and no
// shown URL may hold the password.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/http/url.h"
#include "wirenet/proxy/proxy.h"

namespace {

using namespace zr::wirenet::proxy;
using zr::platform::http::ParseURL;

void NoPassword(const std::string& text, const std::string& pw) {
  if (text.find(pw) != std::string::npos) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return 0;
  std::string in(reinterpret_cast<const char*>(data), size);
  // "scheme://user:PW@rest" with a password no other part of the text holds.
  static const std::string pw = "Qz7pW0rdXq";
  size_t nl = in.find('\n');
  std::string head = in.substr(0, nl);
  std::string tail = nl == std::string::npos ? "" : in.substr(nl + 1);
  size_t sep = head.find("://");
  std::string withPw = sep == std::string::npos ? "http://u:" + pw + "@" + head
                                                : head.substr(0, sep + 3) + "u:" + pw + "@" + head.substr(sep + 3);
  // The password sits in the user information only when a plain scheme comes first and the
  // authority ends after it.
  bool plainScheme = sep != std::string::npos && sep > 0;
  for (size_t i = 0; plainScheme && i < sep; i++) plainScheme = std::isalpha(static_cast<unsigned char>(head[i]));
  const std::string authority = sep == std::string::npos ? head : head.substr(sep + 3);
  bool unique = in.find("Qz7") == std::string::npos && (sep == std::string::npos || plainScheme) &&
                authority.find_first_of("/?#@") == std::string::npos;
  for (const std::string& text : {head, withPw}) {
    auto u = ParseURL(text);
    if (!u) {
      if (unique) NoPassword(u.error().Text(), pw);
      if (unique) NoPassword(zr::platform::http::RedactURLText(text), pw);
      continue;
    }
    if (unique) NoPassword(u->Redacted(), pw);
    (void)u->String();
    (void)u->Hostname();
    (void)u->Port();
    auto d = FromURL(&*u, Direct());
    if (!d && unique) NoPassword(d.error().Text(), pw);
  }
  PerHost p(Direct(), Direct());
  p.AddFromString(tail);
  (void)p.DialerForRequest(head);
  EnvProxyConfig env(withPw, withPw, tail, false);
  if (auto u = ParseURL("https://" + head)) {
    auto r = env.ProxyForURL(*u);
    if (!r && unique) NoPassword(r.error().Text(), pw);
    if (r && *r && unique) NoPassword((*r)->Redacted(), pw);
  }
  (void)env.UseProxy(head);
  (void)ParseCIDR(head);
  return 0;
}
