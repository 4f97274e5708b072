/*
 * Collects the secrets of one exchange and masks them in peer text before it is shown.
 * ExchangeSecrets gathers the proxy password, its Basic credential with and without padding, and
 * the values of Authorization and Proxy-Authorization headers with the credential after their
 * scheme word, longest first. HideSecrets replaces each occurrence with a fixed mark, and
 * ShownPeerText then quotes the result Go-style so control bytes come out escaped.
 */
#include "platform/http/shown.h"

#include <openssl/evp.h>

#include <algorithm>

#include "platform/gofmt/strconv.h"

namespace zr::platform::http {

namespace {

constexpr std::string_view kRedacted = "xxxxx";

std::string Base64(std::string_view bytes) {
  // Four characters per three bytes, rounded up, plus the NUL that EVP_EncodeBlock writes: 5 bytes
  // give 8 characters and 1 NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // n excludes the NUL, so this drops it.
  out.resize(static_cast<size_t>(n));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::vector<std::string> ExchangeSecrets(const std::string* proxyUser, const std::string* proxyPassword,
                                         const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<std::string> out;
  auto add = [&](std::string s) {
    if (!s.empty()) out.push_back(std::move(s));
  };
  if (proxyPassword && !proxyPassword->empty()) {
    add(*proxyPassword);
    // With no user this is ":" followed by the password, the form a Basic credential encodes.
    std::string basic = Base64((proxyUser ? *proxyUser : std::string()) + ":" + *proxyPassword);
    add(basic);
    // Without its padding too: an echo may drop it.
    while (!basic.empty() && basic.back() == '=') basic.pop_back();
    add(basic);
  }
  for (const auto& [name, value] : headers) {
    // Header names match case-insensitively; every other header is skipped.
    if (!EqualFold(name, "Authorization") && !EqualFold(name, "Proxy-Authorization")) continue;
    add(value);
    // The credential after the scheme word ("Bearer", "Basic").
    if (size_t c = value.find_first_not_of(' ', value.find(' ')); c != std::string::npos) add(value.substr(c));
  }
  // Longer first, so that a credential inside a longer secret is not left half hidden.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

std::string HideSecrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::string s(text);
  for (const auto& secret : secrets) {
    // The search resumes after the inserted mark, so the mark itself is not searched again.
    for (size_t p = s.find(secret); p != std::string::npos; p = s.find(secret, p + kRedacted.size()))
      s.replace(p, secret.size(), kRedacted);
  }
  return s;
}

std::string ShownPeerText(std::string_view text, const std::vector<std::string>& secrets) {
  std::string q = gofmt::Quote(HideSecrets(text, secrets));
  // Quote wraps its result in double quotes; only the escaped inner text is kept.
  return q.substr(1, q.size() - 2);
}

}  // namespace zr::platform::http
