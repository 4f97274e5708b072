/*
 * Drives the Socks5 dialer against a local ScriptedSocks server that plays the proxy from a list
 * of steps and then an After action. Each handshake case pins the exact bytes the client sent, the
 * full error text with the server's address put in for {A}, and that the client closed its proxy
 * connection on every path. Further tests cover a proxy that stays silent until the deadline, a
 * network other than tcp, and a forward dial that fails.
 */
#include <gtest/gtest.h>

#include "wirenet/proxy/proxy.h"
#include "wirenet/proxy/testing_socks.h"

namespace zr::wirenet::proxy {
namespace {

using testing::After;
using testing::ScriptedSocks;
using testing::Step;

// Builds a byte string from values 0 to 255; static_cast<char> keeps values above 127, such as
// 0xbb, as one byte each.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// Greeting that offers only the no-authentication method; expected whenever there is no Auth or
// the user is too long to send.
const std::string kNoAuth = B({5, 1, 0});
// Greeting sent when credentials are given; it also offers username/password, which the "chosen
// when offered" cases depend on.
const std::string kWithAuth = B({5, 2, 0, 2});
const std::string kConnect4 = B({5, 1, 0, 1, 10, 1, 2, 3, 1, 0xbb});  // 10.1.2.3:443
// A success reply carrying an IPv4 bound address; the usual reply in success cases.
const std::string kOkReply4 = B({5, 0, 0, 1, 1, 2, 3, 4, 0, 80});

struct Case {
  const char* name;
  std::string user, password, dest;
  // Each step's first number equals the byte length of the client message it answers: 3 for
  // kNoAuth, 4 for kWithAuth, 10 for kConnect4, 22 for the IPv6 connect and 17 for the db.example
  // one; 10 and 11 are the alice/pw and alice/bad authentication messages.
  std::vector<Step> steps;
  // What the server does once its steps run out: kGreet in success cases, kSilence or kClose in
  // failure ones.
  After after;
  std::string sent;   // every byte the client sent
  std::string error;  // "" success; else the error after "proxy: " with A for the proxy address
};

// Replaces each "{A}" with the server's address, which is only known once ScriptedSocks has
// started.
std::string WithAddr(std::string text, const std::string& addr) {
  for (size_t p = text.find("{A}"); p != std::string::npos; p = text.find("{A}")) text.replace(p, 3, addr);
  return text;
}

TEST(Socks5, Handshakes) {
  // 256 is one more than a length byte can hold, so such a user is not offered and such a
  // destination name is refused.
  const std::string user256(256, 'u');
  const std::string name256(256, 'n');
  // Success cases vary the bound address type in the reply (IPv4, name, IPv6). Cut-short cases
  // show "EOF" when the proxy closes before a field starts and "unexpected EOF" when it closes
  // part way through. Port cases need no steps and expect nothing sent, since the port is checked
  // before any byte goes out.
  std::vector<Case> cases = {
      {"no auth, IPv4",
       "",
       "",
       "10.1.2.3:443",
       {{3, B({5, 0})}, {10, kOkReply4}},
       After::kGreet,
       kNoAuth + kConnect4,
       ""},
      {"user and password",
       "alice",
       "pw",
       "10.1.2.3:443",
       {{4, B({5, 2})}, {10, B({1, 0})}, {10, kOkReply4}},
       After::kGreet,
       kWithAuth + B({1, 5}) + "alice" + B({2}) + "pw" + kConnect4,
       ""},
      {"256-byte user not offered",
       user256,
       "pw",
       "10.1.2.3:443",
       {{3, B({5, 0})}, {10, kOkReply4}},
       After::kGreet,
       kNoAuth + kConnect4,
       ""},
      {"IPv6",
       "",
       "",
       "[2001:db8::1]:80",
       {{3, B({5, 0})}, {22, kOkReply4}},
       After::kGreet,
       kNoAuth + B({5, 1, 0, 4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}),
       ""},
      {"name",
       "",
       "",
       "db.example:8080",
       {{3, B({5, 0})}, {17, B({5, 0, 0, 3, 4}) + "abcd" + B({0, 80})}},
       After::kGreet,
       kNoAuth + B({5, 1, 0, 3, 10}) + "db.example" + B({0x1f, 0x90}),
       ""},
      {"bound IPv6 address",
       "",
       "",
       "10.1.2.3:443",
       {{3, B({5, 0})}, {10, B({5, 0, 0, 4}) + std::string(18, '\0')}},
       After::kGreet,
       kNoAuth + kConnect4,
       ""},
      {"too-long name",
       "",
       "",
       name256 + ":80",
       {{3, B({5, 0})}},
       After::kSilence,
       kNoAuth,
       "proxy: destination hostname too long: " + name256},
      {"unexpected version",
       "",
       "",
       "10.1.2.3:443",
       {{3, B({4, 0})}},
       After::kSilence,
       kNoAuth,
       "proxy: SOCKS5 proxy at {A} has unexpected version 4"},
      {"requires authentication",
       "",
       "",
       "10.1.2.3:443",
       {{3, B({5, 0xff})}},
       After::kSilence,
       kNoAuth,
       "proxy: SOCKS5 proxy at {A} requires authentication"},
      {"GSSAPI chosen, never offered",
       "",
       "",
       "10.1.2.3:443",
       {{3, B({5, 1})}},
       After::kSilence,
       kNoAuth,
       "proxy: SOCKS5 proxy at {A} requires authentication"},
      {"username/password chosen, never offered",
       "",
       "",
       "10.1.2.3:443",
       {{3, B({5, 2})}},
       After::kSilence,
       kNoAuth,
       "proxy: SOCKS5 proxy at {A} requires authentication"},
      {"GSSAPI chosen when username/password was offered",
       "alice",
       "pw",
       "10.1.2.3:443",
       {{4, B({5, 1})}},
       After::kSilence,
       kWithAuth,
       "proxy: SOCKS5 proxy at {A} requires authentication"},
      {"authentication reply of version 9",
       "alice",
       "pw",
       "10.1.2.3:443",
       {{4, B({5, 2})}, {10, B({9, 0})}},
       After::kSilence,
       kWithAuth + B({1, 5}) + "alice" + B({2}) + "pw",
       "proxy: SOCKS5 proxy at {A} has unexpected version 9"},
      {"connect reply of version 4",
       "",
       "",
       "10.1.2.3:443",
       {{3, B({5, 0})}, {10, B({4, 0, 0, 1})}},
       After::kSilence,
       kNoAuth + kConnect4,
       "proxy: SOCKS5 proxy at {A} has unexpected version 4"},
      {"credentials refused",
       "alice",
       "bad",
       "10.1.2.3:443",
       {{4, B({5, 2})}, {11, B({1, 1})}},
       After::kSilence,
       kWithAuth + B({1, 5}) + "alice" + B({3}) + "bad",
       "proxy: SOCKS5 proxy at {A} rejected username/password"},
      {"unknown address type",
       "",
       "",
       "10.1.2.3:443",
       {{3, B({5, 0})}, {10, B({5, 0, 0, 5})}},
       After::kSilence,
       kNoAuth + kConnect4,
       "proxy: got unknown address type 5 from SOCKS5 proxy at {A}"},
      {"greeting closed at once",
       "",
       "",
       "10.1.2.3:443",
       {{3, ""}},
       After::kClose,
       kNoAuth,
       "proxy: failed to read greeting from SOCKS5 proxy at {A}: EOF"},
      {"greeting cut short",
       "",
       "",
       "10.1.2.3:443",
       {{3, B({5})}},
       After::kClose,
       kNoAuth,
       "proxy: failed to read greeting from SOCKS5 proxy at {A}: unexpected EOF"},
      {"authentication reply cut short",
       "alice",
       "pw",
       "10.1.2.3:443",
       {{4, B({5, 2})}, {10, B({1})}},
       After::kClose,
       kWithAuth + B({1, 5}) + "alice" + B({2}) + "pw",
       "proxy: failed to read authentication reply from SOCKS5 proxy at {A}: unexpected EOF"},
      {"connect reply cut short",
       "",
       "",
       "10.1.2.3:443",
       {{3, B({5, 0})}, {10, B({5, 0})}},
       After::kClose,
       kNoAuth + kConnect4,
       "proxy: failed to read connect reply from SOCKS5 proxy at {A}: unexpected EOF"},
      {"domain length missing",
       "",
       "",
       "10.1.2.3:443",
       {{3, B({5, 0})}, {10, B({5, 0, 0, 3})}},
       After::kClose,
       kNoAuth + kConnect4,
       "proxy: failed to read domain length from SOCKS5 proxy at {A}: EOF"},
      {"bound address cut short",
       "",
       "",
       "10.1.2.3:443",
       {{3, B({5, 0})}, {10, B({5, 0, 0, 1, 9, 9})}},
       After::kClose,
       kNoAuth + kConnect4,
       "proxy: failed to read address from SOCKS5 proxy at {A}: unexpected EOF"},
      {"bound port missing",
       "",
       "",
       "10.1.2.3:443",
       {{3, B({5, 0})}, {10, B({5, 0, 0, 1, 9, 9, 9, 9})}},
       After::kClose,
       kNoAuth + kConnect4,
       "proxy: failed to read port from SOCKS5 proxy at {A}: EOF"},
      {"bad port text", "", "", "host:http", {}, After::kSilence, "", "proxy: failed to parse port number: http"},
      {"port 0", "", "", "host:0", {}, After::kSilence, "", "proxy: port number out of range: 0"},
      {"port too big", "", "", "host:65536", {}, After::kSilence, "", "proxy: port number out of range: 65536"},
      // As strconv.Atoi reads them: a sign is a number, a 64-bit overflow is not.
      {"negative port", "", "", "host:-1", {}, After::kSilence, "", "proxy: port number out of range: -1"},
      {"port fits 64 bits",
       "",
       "",
       "host:1000000000000000000",
       {},
       After::kSilence,
       "",
       "proxy: port number out of range: 1000000000000000000"},
      {"port over 64 bits",
       "",
       "",
       "host:99999999999999999999",
       {},
       After::kSilence,
       "",
       "proxy: failed to parse port number: 99999999999999999999"},
  };
  // Messages for reply codes 1 to 10 in order; codes 9 and 10 both give "unknown error".
  const char* texts[] = {"general failure",       "connection forbidden",       "network unreachable",
                         "host unreachable",      "connection refused",         "TTL expired",
                         "command not supported", "address type not supported", "unknown error",
                         "unknown error"};
  // Each error reply is only four bytes and the server then goes silent, so the dialer must fail
  // on the code without waiting for a bound address.
  for (int code = 1; code <= 10; code++) {
    cases.push_back({"reply code",
                     "",
                     "",
                     "10.1.2.3:443",
                     {{3, B({5, 0})}, {10, B({5, code, 0, 1})}},
                     After::kSilence,
                     kNoAuth + kConnect4,
                     std::string("proxy: SOCKS5 proxy at {A} failed to connect: ") + texts[code - 1]});
  }
  for (const auto& c : cases) {
    // The error goes into the trace because all reply-code cases share one name.
    SCOPED_TRACE(c.name + std::string(" ") + c.error);
    ScriptedSocks server(c.steps, c.after);
    std::optional<Auth> auth;
    // An empty user means no Auth at all, so the greeting offers only no authentication.
    if (!c.user.empty()) auth = Auth{c.user, c.password};
    // Direct() is the forward dialer, so the connection to ScriptedSocks is a plain TCP dial.
    Socks5 socks(server.Addr(), auth, Direct());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // a failure guard only
    auto conn = socks.Dial("tcp", c.dest, deadline);
    if (c.error.empty()) {
      ASSERT_TRUE(conn.has_value()) << conn.error().Text();
      // Reading the server's "hello" through the returned connection shows the dialer consumed
      // exactly the reply bytes: too few would leave reply bytes ahead of it, too many would eat
      // into it.
      uint8_t hello[5];
      ASSERT_TRUE(conn->ReadFull(hello, 5, deadline).has_value());
      EXPECT_EQ(std::string(reinterpret_cast<char*>(hello), 5), "hello");
      conn->Close();
    } else {
      ASSERT_FALSE(conn.has_value());
      EXPECT_EQ(conn.error().Text(), WithAddr(c.error, server.Addr()));
    }
    // All bytes are compared, so failure cases also prove nothing was sent after the failing
    // reply.
    EXPECT_EQ(server.Got(), c.sent);
    // Every way out closes the connection to the proxy.
    EXPECT_TRUE(server.ClientClosed());
  }
}

TEST(Socks5, SilentProxyFailsAtTheDeadlineAndIsClosed) {
  // With afterGreeting false the server never answers the greeting; with true it answers and then
  // stays silent, so the timeout hits the connect reply read instead.
  for (bool afterGreeting : {false, true}) {
    SCOPED_TRACE(afterGreeting);
    std::vector<Step> steps;
    if (afterGreeting) steps = {{3, B({5, 0})}};
    ScriptedSocks server(steps, After::kSilence);
    Socks5 socks(server.Addr(), std::nullopt, Direct());
    // The 300 ms deadline keeps the test short; the error names the read under way and ends in
    // "i/o timeout".
    auto conn = socks.Dial("tcp", "10.1.2.3:443", std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().Text(), "proxy: failed to read " +
                                       std::string(afterGreeting ? "connect reply" : "greeting") +
                                       " from SOCKS5 proxy at " + server.Addr() + ": i/o timeout");
    EXPECT_TRUE(server.ClientClosed());
  }
}

TEST(Socks5, RefusesOtherNetworksAndReportsTheForwardDial) {
  Socks5 socks("127.0.0.1:1", std::nullopt, Direct());
  // udp is refused before any dial, so the proxy address plays no part here.
  auto udp = socks.Dial("udp", "10.1.2.3:53");
  ASSERT_FALSE(udp.has_value());
  EXPECT_EQ(udp.error().Text(), "proxy: no support for SOCKS5 proxy connections of type udp");
  auto refused = socks.Dial("tcp", "10.1.2.3:443");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "dial tcp 127.0.0.1:1: connect: connection refused");
}

}  // namespace
}  // namespace zr::wirenet::proxy
