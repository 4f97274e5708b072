#pragma once
// Texts from a peer that go into errors and logs: a status line's reason phrase may hold control
// bytes, or credentials a proxy or service echoes back.
#include <string>
#include <string_view>
#include <vector>

namespace zr::platform::http {

// What an exchange sends that must never come back into a text of ours: the proxy's password and
// its Basic credentials, the credential of an Authorization or Proxy-Authorization header.
std::vector<std::string> ExchangeSecrets(const std::string* proxyUser, const std::string* proxyPassword,
                                         const std::vector<std::pair<std::string, std::string>>& headers);

// text with every secret written "xxxxx".
std::string HideSecrets(std::string_view text, const std::vector<std::string>& secrets);

// text with every secret written "xxxxx", then escaped as a Go quoted string without its quotes:
// control bytes, invalid UTF-8 and unprintable runes as \x, \u or \n forms, '"' and '\' escaped.
std::string ShownPeerText(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace zr::platform::http
