#include "platform/http/url.h"

#include <cctype>

#include "platform/gofmt/gofmt.h"

namespace zr::platform::http {

namespace {

constexpr std::string_view kRedacted = "xxxxx";

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool Unreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Characters a host may hold as they are.
bool HostSafe(char c) {
  return Unreserved(c) || std::string_view("!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

Result<std::string> Unescape(std::string_view s, bool host) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        std::string_view bad = s.substr(i, 3);
        return Err(gofmt::Sprintf("invalid URL escape %q", bad));
      }
      out += static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2]));
      i += 2;
      continue;
    }
    if (host && static_cast<unsigned char>(c) < 0x80 && !HostSafe(c)) {
      return Err(gofmt::Sprintf("invalid character %q in host name", std::string_view(&s[i], 1)));
    }
    out += c;
  }
  return out;
}

bool ValidOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s)
    if (!Unreserved(c) && std::string_view(":!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  return true;
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Err(std::string("missing ']' in host"));
    std::string_view colonPort = host.substr(i + 1);
    if (!ValidOptionalPort(colonPort)) return Err(gofmt::Sprintf("invalid port %q after host", colonPort));
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!ValidOptionalPort(colonPort)) return Err(gofmt::Sprintf("invalid port %q after host", colonPort));
  }
  return Unescape(host, true);
}

Result<URL> Parse(std::string_view raw) {
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f) return Err(std::string("net/url: invalid control character in URL"));
  URL u;
  if (raw == "*") {
    u.Path = "*";
    return u;
  }
  std::string_view rest = raw;
  // Scheme: a letter, then letters, digits, "+", "-" or "." up to ":".
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Err(std::string("missing protocol scheme"));
      u.Scheme = std::string(raw.substr(0, i));
      for (char& s : u.Scheme) s = static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return u;
    }
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash))
      return Err(std::string("first path segment in URL cannot contain colon"));
  }
  if (rest.substr(0, 2) == "//" && (!u.Scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    rest = "";
    if (size_t s = authority.find('/'); s != std::string_view::npos) {
      rest = authority.substr(s);
      authority = authority.substr(0, s);
    }
    size_t at = authority.rfind('@');
    auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return Err(host.error());
    u.Host = *host;
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return Err(std::string("net/url: invalid userinfo"));
      u.HasUser = true;
      size_t colon = userinfo.find(':');
      auto name = Unescape(userinfo.substr(0, colon), false);
      if (!name) return Err(name.error());
      u.Username = *name;
      if (colon != std::string_view::npos) {
        auto pw = Unescape(userinfo.substr(colon + 1), false);
        if (!pw) return Err(pw.error());
        u.Password = *pw;
      }
    }
  }
  auto path = Unescape(rest, false);
  if (!path) return Err(path.error());
  u.Path = *path;
  return u;
}

std::string Build(const URL& u, bool redact) {
  std::string out;
  if (!u.Scheme.empty()) out += u.Scheme + ":";
  if (!u.Opaque.empty()) {
    out += u.Opaque;
  } else {
    if (!u.Scheme.empty() || !u.Host.empty() || u.HasUser) {
      out += "//";
      if (u.HasUser) {
        out += u.Username;
        if (u.Password) out += ":" + (redact ? std::string(kRedacted) : *u.Password);
        out += "@";
      }
      out += u.Host;
    }
    out += u.Path;
  }
  if (u.ForceQuery || !u.RawQuery.empty()) out += "?" + u.RawQuery;
  return out;
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = Host;
  if (!h.empty() && h[0] == '[') {
    size_t e = h.find(']');
    return std::string(h.substr(1, e == std::string_view::npos ? std::string_view::npos : e - 1));
  }
  size_t c = h.rfind(':');
  return std::string(c == std::string_view::npos ? h : h.substr(0, c));
}

std::string URL::Port() const {
  std::string_view h = Host;
  size_t c = h.rfind(':');
  if (c == std::string_view::npos) return "";
  if (!h.empty() && h[0] == '[' && h.rfind(']') > c) return "";
  return std::string(h.substr(c + 1));
}

std::string URL::String() const { return Build(*this, false); }
std::string URL::Redacted() const { return Build(*this, true); }

namespace {

// Where a URL text's user information may begin: after "scheme://" or "//" (hasAuthority set),
// else at the start: a proxy may be given as "user:pw@host:port".
size_t userinfoStart(std::string_view raw, bool* hasAuthority) {
  size_t i = 0;
  while (i < raw.size() &&
         (std::isalnum(static_cast<unsigned char>(raw[i])) || raw[i] == '+' || raw[i] == '-' || raw[i] == '.'))
    ++i;
  if (i > 0 && std::isalpha(static_cast<unsigned char>(raw[0])) && raw.substr(i, 3) == "://") {
    *hasAuthority = true;
    return i + 3;
  }
  *hasAuthority = raw.substr(0, 2) == "//";
  return *hasAuthority ? 2 : 0;
}

std::string_view cutFragment(std::string_view s) { return s.substr(0, s.find('#')); }

}  // namespace

Result<URL> ParseURL(std::string_view raw) {
  const std::string_view u = cutFragment(raw);
  auto r = Parse(u);
  if (r) return r;
  const std::string shown = RedactURLText(raw);
  if (shown == raw) return Err(gofmt::Sprintf("parse %q: %s", u, r.error().Text()));
  // A password's bytes may be what the error quotes ("invalid port \":pa\"" of "u:pa/ss@h"): the
  // error is that of the text with the password hidden, and when that text parses, the password
  // was what could not be read.
  const std::string_view su = cutFragment(shown);
  auto again = Parse(su);
  return Err(
      gofmt::Sprintf("parse %q: %s", su, again ? std::string("net/url: invalid userinfo") : again.error().Text()));
}

Result<URL> ParseCredentialURL(std::string_view raw) {
  auto r = ParseURL(raw);
  if (!r) return r;
  bool authority = false;
  const size_t start = userinfoStart(raw, &authority);
  const size_t end = authority ? raw.find_first_of("/?#", start) : std::string_view::npos;
  const size_t at = raw.rfind('@');
  if (end != std::string_view::npos && at != std::string_view::npos && at > end)
    return Err(gofmt::Sprintf("parse %q: net/url: invalid userinfo", cutFragment(RedactURLText(raw))));
  return r;
}

std::string RedactURLText(std::string_view raw) {
  bool authority = false;
  const size_t start = userinfoStart(raw, &authority);
  // The user information runs to the last "@": a password may hold "/", "?", "#" or "@".
  const size_t at = raw.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(raw);
  const size_t colon = raw.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(raw);
  std::string out(raw.substr(0, colon + 1));
  out += kRedacted;
  out += raw.substr(at);
  return out;
}

}  // namespace zr::platform::http
