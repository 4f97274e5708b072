#pragma once
// URLs as Go's net/url parses them: scheme, user information, host, path, query. Parse errors read
// like Go's ("parse \"…\": invalid port \":x\" after host"), but never show a password: it is
// written "xxxxx" wherever a URL is shown.
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace zr::platform::http {

struct URL {
  std::string Scheme;  // lower case
  std::string Opaque;  // "mailto:x" style, after the scheme's ":"
  bool HasUser = false;
  std::string Username;
  std::optional<std::string> Password;
  std::string Host;  // host or host:port, IPv6 in brackets
  std::string Path;
  std::string RawQuery;
  bool ForceQuery = false;

  // Host without its port and brackets; Port() the port text, "" when none.
  std::string Hostname() const;
  std::string Port() const;
  // The URL as text; Redacted() the same with the password as "xxxxx".
  std::string String() const;
  std::string Redacted() const;
};

// Go's url.Parse (the fragment is dropped). Its errors show the text with the password hidden and
// never quote a piece of the password.
Result<URL> ParseURL(std::string_view raw);

// ParseURL for a URL that carries credentials (a proxy's): a text whose user information would
// end after the first "/", "?" or "#" (a password holding one of them unescaped) is refused, where
// ParseURL would take a piece of the password as the host or the path.
Result<URL> ParseCredentialURL(std::string_view raw);

// raw with the password of its user information, if any, written "xxxxx": everything from the
// first ":" after "scheme://" (or from the start of a text without a scheme) to the last "@".
// The way a URL that may not parse is shown.
std::string RedactURLText(std::string_view raw);

}  // namespace zr::platform::http
