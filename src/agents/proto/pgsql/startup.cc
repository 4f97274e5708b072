// Start-up, authentication and server parameters: the identity every later event carries.
// Passwords, SASL/GSS data and cancel keys are never written anywhere.
#include <charconv>
#include <string>

#include "agents/proto/pgsql/handlers.h"
#include "agents/proto/pgsql/logging.h"
#include "agents/proto/pgsql/state.h"
#include "agents/proto/pgsql/text.h"
#include "platform/wire/cursor.h"

namespace zr::agents::proto::pgsql {

using platform::wire::Cursor;

namespace {

// Codes that open an untyped packet: the protocol-3.0 startup or one of the three special
// requests; request_MagicStuff switches on them.
constexpr uint32_t kStartupV3 = 0x00030000;
constexpr uint32_t kSSLRequest = 80877103;
constexpr uint32_t kGSSENCRequest = 80877104;
constexpr uint32_t kCancelRequest = 80877102;

// Parses a whole decimal string with an optional leading '+': "+12" gives 12, while "12a", "" and
// a lone "+" fail; callers check the range.
bool parseInt(std::string_view s, int64_t& v) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// A key-0 startup record with this file's error callback, holding the login parameters the
// authentication answers read.
CommandPtr startupCommand(PostgreSQLConnectionState& s, pending_StartupMessage ident) {
  CommandPtr cmd = s.newCommand(0, request_StartupMessage_ErrorCallback, nullptr);
  cmd->setStartup(std::move(ident));
  return cmd;
}

bool startupAtHead(PostgreSQLConnectionState& s) {
  runningCommand* h = s.head();
  return h != nullptr && h->command == kStartupFamily && h->startup() != nullptr;
}

// Two uppercase hex digits per byte, high nibble first: {0x0A, 0xFF} gives "0AFF".
std::string upperHex(std::span<const uint8_t> p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : p) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

}  // namespace

// Keeps only the leading run of digits: "6beta1" gives "6" and "beta" gives "", which parseInt
// refuses.
std::string trimRightNonDigit(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  return std::string(s.substr(0, n));
}

void request_MagicStuff(PostgreSQLConnectionState& s, Payload p) {
  Cursor c(p);
  uint32_t code = 0;
  if (!c.Be32(code)) {
    setCorrupted(s, p, "unexpected EOM");
    return;
  }
  switch (code) {
    case kStartupV3: {
      // Name and value strings, then one NUL that ends the list.
      const std::span<const uint8_t> list = c.Peek();
      // At least 8 bytes, a non-empty first name and two closing NULs (the last value's and the
      // list's): "user\0\0" has only 6 bytes.
      if (list.size() < 8 || list.front() == 0 || list[list.size() - 1] != 0 || list[list.size() - 2] != 0) {
        setCorrupted(s, p, "StartupMessage invalid params: len or terminators");
        return;
      }
      std::vector<std::string_view> texts;
      // The list's own closing NUL is cut so that CStr ends after the last value.
      Cursor params(list.first(list.size() - 1));
      for (std::string_view t; params.CStr(t);) texts.push_back(t);
      // A name without its value: "user", "alice", "db" is three strings.
      if (texts.size() % 2 != 0) {
        setCorrupted(s, p, "StartupMessage invalid params: odd");
        return;
      }
      pending_StartupMessage ident;
      // A repeated name overwrites the earlier value (user=a, user=b keeps b); other names are
      // ignored.
      for (size_t i = 0; i < texts.size(); i += 2) {
        if (texts[i] == "user") {
          ident.user = texts[i + 1];
        } else if (texts[i] == "database") {
          ident.database = texts[i + 1];
        } else if (texts[i] == "application_name") {
          ident.applicationName = texts[i + 1];
        }
      }
      if (ident.user.empty()) {
        setCorrupted(s, p, "REQ StartupMessage invalid params: no user");
        return;
      }
      if (ident.database.empty()) ident.database = ident.user;
      PG_DEBUGF("{%s} REQ AUTH REQUEST user=%s db=%s", s.origin, ident.user, ident.database);
      // The authentication answers and the error callback look for this command at the head of the
      // queue.
      s.setPendingOverwrite_simple(startupCommand(s, std::move(ident)));
      return;
    }
    case kSSLRequest:
    case kGSSENCRequest:
      // Both are answered by one byte: 'S' or 'G' to accept, 'N' to refuse.
      s.ssl = SSL_REQUESTED;
      PG_DEBUGF(code == kSSLRequest ? "{%s} REQ AUTH REQUEST SSL" : "{%s} REQ AUTH REQUEST GSSENC", s.origin);
      return;
    case kCancelRequest: {
      uint32_t pid = 0, key = 0;
      // Exactly a process id and a key must follow; the empty payload handed to setCorrupted keeps
      // the key bytes out of the log.
      if (!c.Be32(pid) || !c.Be32(key) || !c.AtEnd()) {
        setCorrupted(s, {}, "CancelRequest invalid len");
        return;
      }
      // The cancel key is a secret of the session: never logged.
      PG_DEBUGF("{%s} REQ CANCEL pid=%d", s.origin, pid);
      return;
    }
    // Unknown codes are only logged, with at most the first 16 payload bytes in hex.
    default:
      PG_DEBUGF("{%s} REQ MAGIC %d %X", s.origin, code,
                upperHex(std::span<const uint8_t>(p).first(std::min<size_t>(p.size(), 16))));
      return;
  }
}

// The identity is taken from a startup command at the head, else from placeholders, and is set on
// the connection by the first answer that finds it unknown.
void response_AuthenticationRequest(PostgreSQLConnectionState& s, Payload p) {
  pending_StartupMessage ident{"unknown_user", "unknown_database", "", ""};
  if (runningCommand* h = s.head(); h != nullptr && h->command == 0) {
    if (pending_StartupMessage* st = h->startup()) ident = *st;
  }
  if ((s.user() == "unknown_user" || s.user().empty()) && !ident.user.empty()) {
    s.setLogin(ident.user, ident.database, ident.applicationName);
  }
  Cursor c(p);
  uint32_t kindWord = 0;
  if (!c.Be32(kindWord)) {
    setCorrupted(s, p, "unexpected EOM");
    return;
  }
  // Only the last byte of the kind word decides the method.
  const uint8_t kind = uint8_t(kindWord & 0xFF);
  const size_t len = p.size();
  // A 4-byte body of kind 0 accepts the login.
  if (len == 4 && kind == 0) {
    s.setLogin(ident.user, ident.database, ident.applicationName);
    // The startup packet stays queued until the ReadyForQuery that ends the login: a client may
    // send its first commands before that.
    if (!startupAtHead(s)) s.setPendingOverwrite_simple(nullptr);
    s.ssl = SSL_PLAIN;
    PG_DEBUGF("{%s} RSP AUTH[%s] REQUEST OK user=%s db=%s", s.origin, ident.authMethod, s.user(), s.database());
    return;
  }
  std::string method = "?";
  // Kind 8 continues a GSS or SSPI exchange and keeps GSSAPI if an earlier request named it; MD5
  // carries a 4-byte salt (length 8), CRYPT a 2-byte one (length 6); others, such as kind 10, stay
  // "?".
  if (len == 4) {
    switch (kind) {
      case 2: method = "KERBEROS_V5"; break;
      case 3: method = "PLAIN"; break;
      case 6: method = "SCM"; break;
      case 7: method = "GSSAPI"; break;
      case 9: method = "SSPI"; break;
      default: break;
    }
  } else if (kind == 8) {
    method = ident.authMethod == "GSSAPI" ? "GSSAPI" : "SSPI";
  } else if (len == 8 && kind == 5) {
    method = "MD5";
  } else if (len == 6 && kind == 4) {
    method = "CRYPT";
  }
  ident.authMethod = method;
  if (startupAtHead(s)) {
    *s.head()->startup() = std::move(ident);
  } else {
    s.setPendingOverwrite_simple(startupCommand(s, std::move(ident)));
  }
  // Salts and SASL/GSS exchanges are not logged: only the kind and the length.
  PG_DEBUGF("{%s} RSP AUTH[%s] REQ kind=%d len=%d", s.origin, method, int(kind), len);
}

// Only the body's kind and length reach the log; the secret is read just to test whether it fills
// the body.
void request_PasswordMessage(PostgreSQLConnectionState& s, Payload p) {
  // A cleartext or MD5 password is one C string filling the body; SASL and GSS data are not.
  Cursor c(p);
  std::string_view secret;
  const bool password = c.CStr(secret) && c.AtEnd();
  PG_DEBUGF("{%s} REQ AUTH %s len=%d", s.origin, password ? "password" : "SASL/GSS data", p.size());
}

void request_Terminate(PostgreSQLConnectionState& s, Payload p) {
  if (!p.empty()) setCorrupted(s, p, "unexpected payload");
  PG_DEBUGF("{%s} Client asked to terminate connection", s.origin);
  s.state = ST_TERMINATED;
}

void response_ParameterStatus(PostgreSQLConnectionState& s, Payload p) {
  Cursor c(p);
  std::string_view name, value;
  if (!c.CStr(name) || !c.CStr(value)) {
    setCorrupted(s, p, "unexpected EOM");
    return;
  }
  if (name != "server_version") {
    PG_DEBUGF("{%s} ParameterStatus %s=%s", s.origin, name, value);
    return;
  }
  std::vector<std::string_view> parts;
  for (size_t b = 0;;) {
    const size_t d = value.find('.', b);
    parts.push_back(value.substr(b, d == std::string_view::npos ? std::string_view::npos : d - b));
    if (d == std::string_view::npos) break;
    b = d + 1;
  }
  int64_t major = 0, minor = 0, patch = 0;
  // major*1000 + minor*100 + patch: "9.6.3" gives 9603; a minor above 9 stops the sum ("10.23"
  // gives 10000), and one part or a major outside 6..99 leaves serverVersion as it was.
  if ((parts.size() == 2 || parts.size() == 3) && parseInt(parts[0], major) && major >= 6 && major <= 99) {
    uint32_t v = uint32_t(major) * 1000;
    if (parseInt(trimRightNonDigit(parts[1]), minor) && minor >= 0 && minor <= 9) {
      v += uint32_t(minor) * 100;
      if (parts.size() == 3 && parseInt(trimRightNonDigit(parts[2]), patch) && patch >= 0 && patch <= 99)
        v += uint32_t(patch);
    }
    s.serverVersion = v;
  }
  PG_DEBUGF("{%s} ParameterStatus %s=%s => serverVersion=%d", s.origin, name, value, s.serverVersion);
}

void response_BackendKeyData(PostgreSQLConnectionState& s, Payload p) {
  Cursor c(p);
  uint32_t pid = 0, key = 0;
  if (!c.Be32(pid) || !c.Be32(key)) {
    setCorrupted(s, p, "unexpected EOM");
    return;
  }
  // A new backend id first makes the deferred events of pending unnamed Parses, so they keep the
  // id they were sent under.
  if (pid != s.connectionId) s.makeDeferredEvents();
  s.connectionId = pid;
  PG_DEBUGF("{%s} BackendKeyData PID=%d", s.origin, s.connectionId);
}

// An error answering the startup is the server rejecting the login, so it returns false with no
// corruption; with any other head the decoder has lost its place and setCorrupted marks the
// connection.
bool request_StartupMessage_ErrorCallback(PostgreSQLConnectionState& s, std::string_view, std::string_view,
                                          std::string_view) {
  runningCommand* h = s.head();
  if (h != nullptr && h->command == 0 && h->startup() != nullptr) {
    PG_DEBUGF("{%s} StartupMessage error callback: [user=%s db=%s] rejected by server", s.origin, h->startup()->user,
              h->startup()->database);
    return false;
  }
  if (h == nullptr) return setCorrupted(s, {}, "lost sync: no pending, expected FMSG_MagicStuff");
  return setCorrupted(s, {}, "lost sync: expected FMSG_MagicStuff and got " + std::string(msgName(h->command)));
}

}  // namespace zr::agents::proto::pgsql
