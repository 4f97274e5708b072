/*
 * Feeds a test connection raw startup, authentication, parameter and cancel packets, then reads
 * the decoder state c.s to check the identity, authentication method, server version, pending
 * queue and corruption they leave. Each case table runs every case on a fresh Conn under
 * SCOPED_TRACE.
 */
#include <gtest/gtest.h>

#include "agents/proto/pgsql/testing_decoder.h"

namespace zr::agents::proto::pgsql {
namespace {

using namespace fixtures;

// After the password, AuthenticationOk, BackendKeyData with pid 77 and ReadyForQuery, the login is
// over: the identity is kept, the startup command is gone and ssl is plain. The cases cover a
// database defaulting to the user, a repeated user where the last wins, and parameters that are
// ignored.
TEST(Startup, IdentityFromStartupAndAuthentication) {
  struct Case {
    std::string name;
    Bytes startup;
    std::string user, database, app;
  } cases[] = {
      {"userOnly", startup({{"user", "alice"}}), "alice", "alice", ""},
      {"lastWins", startup({{"user", "a"}, {"user", "b"}, {"database", "d"}}), "b", "d", ""},
      {"others", startup({{"user", "u"}, {"options", "-c x=1"}, {"application_name", "psql"}}), "u", "u", "psql"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Conn c;
    c.request(T(1), k.startup);
    ASSERT_EQ(c.s.pending.size(), 1u);
    EXPECT_EQ(c.s.user(), "unknown_user") << "the identity is fixed by the server's answer";
    c.response(T(2), cat({auth(5, Bytes{1, 2, 3, 4})}));
    EXPECT_EQ(c.s.user(), k.user);
    EXPECT_EQ(c.s.pending.front()->startup()->authMethod, "MD5");
    c.reset();
    // The password message is one C string filling the body, so it is logged as a password.
    c.request(T(3), msg('p', str(std::string_view("md5abc\0", 7))));
    c.response(T(4), cat({authOk(), keyData(77, 1234), ready()}));
    EXPECT_EQ(c.s.user(), k.user);
    EXPECT_EQ(c.s.database(), k.database);
    EXPECT_EQ(c.s.applicationName(), k.app);
    EXPECT_EQ(c.s.connectionId, 77u);
    EXPECT_EQ(c.s.ssl, SSL_PLAIN);
    EXPECT_TRUE(c.s.pending.empty());
  }
}

// AuthenticationOk with a query at the head instead of a startup leaves the placeholder identity.
TEST(Startup, AuthOkWithoutStartup) {
  Conn c;
  c.request(T(1), query("SELECT 1"));
  c.response(T(2), authOk());
  EXPECT_EQ(c.s.user(), "unknown_user");
  EXPECT_EQ(c.s.database(), "unknown_database");
}

// Each case answers one startup. "gss" shows kind 8 keeping GSSAPI after kind 7, while kind 8
// alone gives SSPI and SASL kind 10 gives "?".
TEST(Startup, AuthMethods) {
  struct Case {
    std::string name;
    std::vector<Bytes> requests;
    std::string method;
  } cases[] = {
      {"md5", {auth(5, {1, 2, 3, 4})}, "MD5"},
      {"plain", {auth(3)}, "PLAIN"},
      {"crypt", {auth(4, {1, 2})}, "CRYPT"},
      {"gss", {auth(7), auth(8, {1, 2, 3})}, "GSSAPI"},
      {"sspiContinue", {auth(8, {1, 2, 3})}, "SSPI"},
      {"scram", {auth(10, str(std::string_view("SCRAM-SHA-256\0\0", 15)))}, "?"},
      {"kerberos", {auth(2)}, "KERBEROS_V5"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Conn c;
    c.request(T(1), startup({{"user", "u"}}));
    for (const auto& r : k.requests) c.response(T(2), r);
    ASSERT_EQ(c.s.pending.size(), 1u);
    EXPECT_EQ(c.s.pending.front()->startup()->authMethod, k.method);
  }
}

// A FATAL error answering the startup removes it without corrupting the connection or sending an
// event.
TEST(Startup, RejectedByServer) {
  Conn c;
  c.request(T(1), startup({{"user", "u"}}));
  c.response(T(2), error("FATAL", "28P01"));
  EXPECT_TRUE(c.s.pending.empty());
  EXPECT_NE(c.s.state, ST_CORRUPTED);
  EXPECT_TRUE(c.events().empty());
}

TEST(Startup, ServerVersion) {
  struct Case {
    std::string value;
    uint32_t want;
  } cases[] = {
      {"9.6.3", 9603},
      {"12.4", 12400},
      {"10.23", 10000},
      {"9.6beta1", 9600},
      {"14devel", 1},
      {"5.0", 1},
      {"15.4 (Debian 15.4-1.pgdg120+1)", 1},
      {"15.4.1.2", 1},
      {"abc.1", 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.value);
    Conn c;
    // Seeded with 1, so a value the parser refuses shows as 1: "14devel" has one part, and "5.0"
    // has a major below 6.
    c.s.serverVersion = 1;
    c.request(T(1), query("SELECT 1"));
    c.response(T(2), paramStatus("server_version", k.value));
    EXPECT_EQ(c.s.serverVersion, k.want);
  }
}

TEST(Startup, MalformedPacketsCorrupt) {
  struct Case {
    std::string name;
    bool request;
    Bytes bytes;
  } cases[] = {
      {"startupShort", true, untyped(0x00030000, str(std::string_view("user\0\0", 6)))},
      {"startupNoTerminators", true, untyped(0x00030000, str(std::string_view("user\0alice\0", 11)))},
      {"startupEmptyName", true, untyped(0x00030000, str(std::string_view("\0user\0alice\0\0", 13)))},
      {"startupOdd", true, untyped(0x00030000, str(std::string_view("user\0alice\0db\0\0", 15)))},
      {"startupNoUser", true, startup({{"user", ""}, {"database", "d"}})},
      {"cancelLong", true, untyped(80877102, Bytes(12, 1))},
      {"terminateBody", true, msg('X', Bytes{1})},
      {"paramStatusNoNul", false, msg('S', str("server_version"))},
      {"paramStatusNoValueNul", false, msg('S', cat({str("a"), Bytes{0}, str("b")}))},
      {"authShort", false, msg('R', Bytes{0, 0, 0})},
      {"keyDataLong", false, msg('K', Bytes(12, 0))},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Conn c;
    // Every case first queues a query; request cases call c.reset() before sending their bytes,
    // and response cases answer the query.
    c.request(T(1), query("SELECT 1"));
    if (k.request) {
      c.reset();
      c.request(T(2), k.bytes);
    } else {
      c.response(T(2), k.bytes);
    }
    EXPECT_EQ(c.s.state, ST_CORRUPTED);
  }
}

// A well-formed cancel request queues nothing.
TEST(Startup, CancelRequestChangesNothing) {
  Conn c;
  c.request(T(1), untyped(80877102, Bytes{0, 0, 0, 9, 1, 2, 3, 4}));
  EXPECT_EQ(c.s.state, ST_REQ_PROCESSED);
  EXPECT_TRUE(c.s.pending.empty());
}

}  // namespace
}  // namespace zr::agents::proto::pgsql
