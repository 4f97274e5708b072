/*
 * Tests that drive a connection through request and response byte streams of the extended query
 * protocol and check the events it makes and the statements and portals it keeps. Most tests use
 * the fixture's logged-in connection and its exchange helper, one request run and its answer per
 * call. Others build their own connections with their own settings, or compare a connection that
 * carries state against a fresh one given the same text. The cases cover deferred unnamed Parses,
 * Bind value rules, portal and statement lifetimes, cursor marks, error skipping up to Sync,
 * pipelines, malformed bodies, lost sync and digest reuse across Parses.
 */
#include <gtest/gtest.h>

#include "agents/proto/pgsql/settings.h"
#include "agents/proto/pgsql/testing_decoder.h"

namespace zr::agents::proto::pgsql {
namespace {

using namespace fixtures;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Each test starts from a connection that has already logged in, so the requests can begin with
// extended-protocol messages.
class ExtendedTest : public ::testing::Test {
 protected:
  void SetUp() override { c.login(); }
  // With the default arguments the request runs at T(100) and its answer at T(104), which is why
  // single-exchange tests expect a duration of 4 ms; later exchanges pass larger t so their times
  // stay apart.
  std::vector<query::QueryEventPtr> exchange(const Bytes& req, const Bytes& resp, int64_t t = 100, int64_t d = 4) {
    c.request(T(t), req);
    c.response(T(t + d), resp);
    c.reset();
    return c.events();
  }
  // One connection serves a whole test, so table-driven tests carry statements and portals from
  // one case to the next unless a case parses them again.
  Conn c;
};

// The unnamed Parse is deferred: its ParseComplete takes the path that forgets the deferred state
// without sending, so only the Execute makes an event.
TEST_F(ExtendedTest, UnnamedStatementExecute) {
  // PQexecParams: the unnamed Parse sends no event; the Execute does, with the statement's digest.
  auto ev = exchange(
      cat({parse("", "SELECT $1::int", {23}), bind("", "", {}, {text("42")}), describe('P', ""), execute(""), sync()}),
      cat({parseComplete(), bindComplete(), rowDesc({"int4"}), dataRow({"42"}), complete("SELECT 1"), ready()}));
  // One event, not two: an unnamed Parse that succeeds never sends its own.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Action(), "execute");
  EXPECT_EQ(ev[0]->Verb(), "select");
  EXPECT_EQ(ev[0]->AffectedRows(), 1u);
  EXPECT_EQ(ev[0]->Duration(), milliseconds(4));
  // The event's text puts the bound text value in place of $1 as a quoted literal.
  EXPECT_EQ(ev[0]->Text(), "SELECT '42'::int");
  EXPECT_TRUE(c.s.pending.empty());
  EXPECT_FALSE(c.s.onExtendedProtocol());
}

// Each Parse's statement holds its own name and parameter types, and nothing of a statement
// parsed before it, whose record may be the one reused.
TEST_F(ExtendedTest, ParsedStatementHoldsOnlyItsNameAndTypes) {
  // kept is the name under which the statement is looked up after normalisation, which trims the
  // sent name and lower-cases it.
  struct Step {
    const char* name;  // as sent
    const char* sql;
    std::initializer_list<uint32_t> oids;
    const char* kept;  // the box's name for it
  };
  // Named and unnamed Parses, with and without types, alternate: request_Parse writes Name only
  // for a named statement and ObjIDs only when types were sent, so a pooled record still holding
  // an earlier statement's name or types would fail here.
  const Step steps[] = {
      {" S_2", "SELECT $1, $2", {23, 25}, "s_2"},
      {"", "SELECT $1", {20}, ""},
      {"", "SELECT $1", {}, ""},
      {"", "SELECT 2", {}, ""},
      {"t", "SELECT 3", {}, "t"},
      {"", "SELECT $1", {16}, ""},
  };
  int64_t t = 100;
  for (const Step& k : steps) {
    SCOPED_TRACE(std::string(k.sql) + " as [" + k.name + "]");
    // Each step runs 100 ms after the last, and each has its own Sync so the Parse is answered
    // alone.
    exchange(cat({parse(k.name, k.sql, k.oids), sync()}), cat({parseComplete(), ready()}), t += 100);
    const StmtPtr& st = c.s.prepStmts.getStmt(k.kept);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->Name, k.kept);
    // The types are read from the four-byte OIDs that follow the type count.
    EXPECT_EQ(st->ObjIDs, std::vector<int32_t>(k.oids.begin(), k.oids.end()));
  }
  // Later Parses into other names, including ones that may reuse pooled records, leave the first
  // named statement's types as they were.
  ASSERT_NE(c.s.prepStmts.getStmt("s_2"), nullptr);
  EXPECT_EQ(c.s.prepStmts.getStmt("s_2")->ObjIDs, (std::vector<int32_t>{23, 25}));
}

// A named Parse makes its event at once with the prepare action, stamped with the time of its
// request.
TEST_F(ExtendedTest, NamedPrepareThenExecutions) {
  auto ev = exchange(cat({parse("  S_1 ", "SELECT $1, $2"), sync()}), cat({parseComplete(), ready()}));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Action(), "prepare");
  EXPECT_EQ(ev[0]->Timestamp(), T(100));
  const uint64_t id = ev[0]->QueryID();
  // Parsed as "  S_1 ", kept as "s_1".
  ASSERT_NE(c.s.prepStmts.getStmt("s_1"), nullptr) << "names are trimmed and lower-cased";

  // One format code applies to both values here; the second value is NULL.
  ev = exchange(cat({bind("", "s_1", {0}, {text("abc"), null()}), execute(""), sync()}),
                cat({bindComplete(), dataRow({"abc", ""}), complete("SELECT 1"), ready()}), 200);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->QueryID(), id);
  // The NULL value shows as NULL in the text.
  EXPECT_EQ(ev[0]->Text(), "SELECT 'abc', NULL");
  // Two values bound and used, so the statement now counts two parameters.
  EXPECT_EQ(c.s.prepStmts.getStmt("s_1")->NumParams.load(), 2u);

  // A second Bind with another value count keeps the statement but gets no text.
  ev = exchange(cat({bind("", "S_1", {}, {text("x")}), execute(""), sync()}),
                cat({bindComplete(), complete("SELECT 0"), ready()}), 300);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->QueryID(), id);
  EXPECT_TRUE(ev[0]->TextIsEmpty());
}

// A Bind to a statement that does not exist adds no portal, so the Execute takes the placeholder
// ID and digest, and the error code comes from the answer.
TEST_F(ExtendedTest, UnknownPortal) {
  auto ev = exchange(cat({bind("", "nope", {}, {}), execute(""), sync()}), cat({error("ERROR", "26000"), ready()}));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Digest(), "unknown prepared statement");
  EXPECT_EQ(ev[0]->QueryID(), unknownPreparedStatementID());
  EXPECT_EQ(ev[0]->Error(), "26000");

  // An Execute of a portal never bound still makes its event; its verb is expected to be the
  // command tag's.
  ev = exchange(cat({execute("zz"), sync()}), cat({complete("INSERT 0 1"), ready()}), 200);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Verb(), "insert");
}

// An execution's verb is its statement's, except where the statement is itself PREPARE, EXECUTE or
// DEALLOCATE (the tag's verb) or has none (the tag's); "unknown" stays. A DEALLOCATE executed this
// way drops the statement it was prepared as.
TEST_F(ExtendedTest, ExecutionVerbFromStatementOrTag) {
  // text is what the statement is parsed from, tag the answer's completion tag, verb the event's
  // expected verb and statementKept whether "s" still exists afterwards.
  struct Case {
    const char* name;
    const char* text;
    const char* tag;
    const char* verb;
    bool statementKept;
  };
  // request_Execute copies the statement's name and verb into the command only for the verbs
  // prepare, execute, deallocate and unknown; a plain SELECT keeps select under a FETCH tag, a
  // text with no verb takes the tag's, and the DEALLOCATE case drops "s".
  const Case cases[] = {
      {"plain", "SELECT 1", "FETCH 1", "select", true},
      {"execute", "EXECUTE foo", "SELECT 1", "select", true},
      {"deallocate", "DEALLOCATE foo", "DEALLOCATE", "deallocate", false},
      {"unknown", "UNKNOWN x", "INSERT 0 1", "unknown", true},
      {"none", "123", "INSERT 0 1", "insert", true},
  };
  int64_t t = 100;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    exchange(cat({parse("s", k.text), sync()}), cat({parseComplete(), ready()}), t += 100);
    (void)c.events();
    // An unnamed portal bound to "s" with no values and executed at once.
    auto ev = exchange(cat({bind("", "s", {}, {}), execute(""), sync()}),
                       cat({bindComplete(), complete(k.tag), ready()}), t += 100);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]->Verb(), k.verb);
    EXPECT_EQ(c.s.prepStmts.getStmt("s") != nullptr, k.statementKept);
  }
}

// The portal of a pending Execute is removed before its answer comes, in each way a portal goes:
// the answer still makes the execution's event (and finds no portal).
TEST_F(ExtendedTest, PortalRemovedBeforeTheAnswer) {
  // between is sent after the Execute and before the Sync; answer is what the server returns for
  // it after the Execute's completion.
  struct Case {
    const char* name;
    Bytes between;
    Bytes answer;
  };
  // request_Execute kept the portal pointer together with the portal removal count at that moment;
  // each case removes the portal before the answer: by a Close of it, a Close of its statement, a
  // Sync plus a simple query, or a Parse that replaces "s".
  const Case cases[] = {
      {"portal closed", closeMsg('P', ""), closeComplete()},
      {"statement closed", closeMsg('S', "s"), closeComplete()},
      {"simple query", cat({sync(), query("SELECT 2")}), cat({ready(), rowDesc({"c"}), complete("SELECT 0")})},
      {"statement parsed again", parse("s", "SELECT g FROM t"), parseComplete()},
  };
  int64_t t = 100;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    exchange(cat({parse("s", "SELECT g FROM t"), sync()}), cat({parseComplete(), ready()}), t += 100);
    auto ev = exchange(cat({bind("", "s", {}, {}), execute(""), k.between, sync()}),
                       cat({bindComplete(), dataRow({"1"}), complete("SELECT 1"), k.answer, ready()}), t += 100);
    ASSERT_GE(ev.size(), 1u);
    EXPECT_EQ(ev[0]->Action(), "execute");
    EXPECT_EQ(ev[0]->Verb(), "select");
    EXPECT_EQ(ev[0]->AffectedRows(), 1u);
    // The portal was never suspended, so nothing marks the execution as a cursor operation.
    EXPECT_FALSE(ev[0]->IsCursorOp());
  }
}

// The first run hits its row limit of 2 and is answered by PortalSuspended after a Flush; that
// answer marks portal "cur" suspended because its binding matches the Execute's, and the next
// Execute of "cur" then sets the cursor flag when it is made.
TEST_F(ExtendedTest, PortalSuspendedMarksLaterExecutions) {
  exchange(cat({parse("q", "SELECT g FROM t"), bind("cur", "q", {}, {}), execute("cur", 2), flush()}),
           cat({parseComplete(), bindComplete(), dataRow({"1"}), dataRow({"2"}), suspended()}));
  auto ev = c.events();
  ev = exchange(cat({execute("cur", 2), sync()}), cat({dataRow({"3"}), complete("SELECT 1"), ready()}), 200);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0]->IsCursorOp());
  // Only the row fetched by this Execute counts.
  EXPECT_EQ(ev[0]->AffectedRows(), 1u);
}

// The flag is set when the Execute is made, since the portal is suspended by then, so the Close
// that removes "cur" before the answer does not lose it.
TEST_F(ExtendedTest, CursorMarkSurvivesCloseBeforeAnswer) {
  exchange(cat({parse("q", "SELECT g FROM t"), bind("cur", "q", {}, {}), execute("cur", 2), flush()}),
           cat({parseComplete(), bindComplete(), dataRow({"1"}), dataRow({"2"}), suspended()}));
  auto ev = exchange(cat({execute("cur"), closeMsg('P', "cur"), sync()}),
                     cat({dataRow({"3"}), complete("SELECT 1"), closeComplete(), ready()}), 200);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0]->IsCursorOp());
}

// response_PortalSuspended sends the suspended execution's event before it marks the portal, so
// that execution itself carries no cursor flag.
TEST_F(ExtendedTest, SuspendedExecutionItselfIsNotACursorOp) {
  c.request(T(100), cat({parse("q", "SELECT g FROM t"), bind("cur", "q", {}, {}), execute("cur", 2), flush()}));
  c.response(T(104), cat({parseComplete(), bindComplete(), dataRow({"1"}), dataRow({"2"}), suspended()}));
  auto ev = c.events();
  // The named Parse's prepare event and the suspended execution's event.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1]->Action(), "execute");
  EXPECT_FALSE(ev[1]->IsCursorOp());
  // Both rows returned before the suspension count for this execution.
  EXPECT_EQ(ev[1]->AffectedRows(), 2u);
}

// Sending an Execute's event looks its portal up, which counts as a use of the statement: the
// statement executed last is the newest when the next Parse needs room.
TEST_F(ExtendedTest, SentExecuteRefreshesItsStatement) {
  // Room for two statements, so the third Parse must drop one.
  DecoderSettings two;
  two.maxPrepStmts = 2;
  c.s.setDecoder(NewDecoder(two));
  // Requests leave b the newest (its Bind came last); the Execute of a is answered after that.
  exchange(cat({parse("a", "SELECT 1"), parse("b", "SELECT 2"), bind("pa", "a", {}, {}), execute("pa"),
                bind("pb", "b", {}, {}), sync()}),
           cat({parseComplete(), parseComplete(), bindComplete(), complete("SELECT 1"), bindComplete(), ready()}));
  // Parse "c" needs room: "a" counts as used when its Execute's event was sent after "b"'s Bind,
  // so "b" is the oldest and goes.
  exchange(cat({parse("c", "SELECT 3"), sync()}), cat({parseComplete(), ready()}), 200);
  EXPECT_NE(c.s.prepStmts.getStmt("a"), nullptr);
  EXPECT_EQ(c.s.prepStmts.getStmt("b"), nullptr) << "the statement used longest ago makes room";
  EXPECT_NE(c.s.prepStmts.getStmt("c"), nullptr);
}

// An execution after its statement or portal went away (replaced, closed) does not find it again
// through the lookups the connection keeps for the next execution.
TEST_F(ExtendedTest, ExecutionsAfterTheirStatementOrPortalWentAway) {
  // replaced tells whether the second run parses "s" anew and so makes a prepare event of its own.
  struct Case {
    const char* name;
    Bytes request;
    Bytes response;
    bool replaced;  // else the Execute finds no portal
  };
  const Case cases[] = {
      {"statement parsed again", cat({parse("s", "SELECT b FROM t"), bind("p", "s", {}, {}), execute("p"), sync()}),
       cat({parseComplete(), bindComplete(), complete("SELECT 0"), ready()}), true},
      {"statement closed", cat({closeMsg('S', "s"), bind("p", "s", {}, {}), execute("p"), sync()}),
       cat({closeComplete(), complete("SELECT 0"), ready()}), false},
      {"portal closed", cat({closeMsg('P', "p"), execute("p"), sync()}),
       cat({closeComplete(), complete("SELECT 0"), ready()}), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh connection for each case, so no case sees another's statement or portal.
    Conn conn;
    conn.login();
    // The same round trip as the fixture's exchange, 4 ms apart, on this case's connection.
    auto run = [&](const Bytes& req, const Bytes& resp, int64_t t) {
      conn.request(T(t), req);
      conn.response(T(t + 4), resp);
      conn.reset();
      return conn.events();
    };
    // The named Parse's prepare event and its execution share the digest of "SELECT a FROM t".
    auto ev = run(cat({parse("s", "SELECT a FROM t"), bind("p", "s", {}, {}), execute("p"), sync()}),
                  cat({parseComplete(), bindComplete(), complete("SELECT 0"), ready()}), 100);
    ASSERT_EQ(ev.size(), 2u);
    ASSERT_EQ(ev[1]->Digest(), ev[0]->Digest());
    const std::string first = ev[0]->Digest();
    ev = run(k.request, k.response, 200);
    // Two events when "s" is parsed again (its prepare and the execution); otherwise only the
    // execution, which the test expects to find no portal.
    ASSERT_EQ(ev.size(), k.replaced ? 2u : 1u);
    if (k.replaced) {
      EXPECT_NE(ev[0]->Digest(), first);
      EXPECT_EQ(ev[1]->Digest(), ev[0]->Digest()) << "the statement parsed last";
    } else {
      EXPECT_EQ(ev[0]->Digest(), "unknown prepared statement");
    }
  }
}

// Only the first Execute ran; the test expects the rest of the batch up to Sync to leave neither
// events nor pending commands.
TEST_F(ExtendedTest, ErrorSkipsTheRestOfTheBatch) {
  // The server skips everything up to Sync after the failing Execute: the second statement of the
  // batch never ran and yields no event.
  auto ev = exchange(cat({parse("", "INSERT INTO t VALUES (1)"), bind("", "", {}, {}), execute(""),
                          parse("", "INSERT INTO t VALUES (2)"), bind("", "", {}, {}), execute(""), sync()}),
                     cat({parseComplete(), bindComplete(), error("ERROR", "23505"), ready()}));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Error(), "23505");
  EXPECT_TRUE(c.s.pending.empty());
}

// The named Parse's event exists from the start; the error reaches it through the shared extended
// error callback, which sends it and drops the command, and the Bind and Execute of the failed
// statement make no event.
TEST_F(ExtendedTest, FailedNamedParseDropsItsExecute) {
  auto ev = exchange(cat({parse("p1", "SELEC 1"), bind("", "p1", {}, {}), execute(""), sync()}),
                     cat({error("ERROR", "42601"), ready()}));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Action(), "prepare");
  EXPECT_EQ(ev[0]->Error(), "42601");
  EXPECT_TRUE(c.s.pending.empty());
}

// The deferred unnamed Parse gets its event only when the error comes, and that event carries the
// digest of a text that failed to parse.
TEST_F(ExtendedTest, FailedUnnamedParseIsReported) {
  auto ev = exchange(cat({parse("", "SELEC 1"), bind("", "", {}, {}), execute(""), sync()}),
                     cat({error("ERROR", "42601"), ready()}));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Error(), "42601");
  EXPECT_EQ(ev[0]->Digest(), "malformed query");
}

// One run: a Parse of the statement and a Sync.
std::vector<Bytes> parseAndSync(std::string_view name) {
  return {cat({parse(name, "SELECT a FROM t WHERE b = $1"), sync()})};
}

// A failed unnamed Parse makes its event only when the answer tells it failed: the event carries
// what a named Parse's event, made at once, carries in the same exchange.
TEST(ExtendedUnnamedParse, FailureReportedAsANamedOne) {
  struct Case {
    const char* name;
    // The request stream, given the statement name: one run per element.
    std::vector<Bytes> (*requests)(std::string_view name);
    // One element per response run, sent after all request runs.
    std::vector<Bytes> responses;
    bool captureText = true;
    // When false, the startup message travels in the request stream together with the Parse, and
    // its answer precedes the Parse's error.
    bool loggedIn = true;  // the connection logged in first
  };
  // The usual failure: an error and then ReadyForQuery.
  const Bytes failed = cat({error("ERROR", "42P01"), ready()});
  // The cases vary what happens between the Parse and its failure: a warning first (the callback
  // keeps the command on a warning), a new backend key, a login in the same run, a withheld
  // password text, text capture off, a later Parse or Close of the statement, an answer after a
  // later run, and a ReadyForQuery that answers no Sync.
  const Case cases[] = {
      {"error", parseAndSync, {failed}},
      {"warning, then error", parseAndSync, {cat({notice("WARNING"), error("ERROR", "42P01"), ready()})}},
      {"backend key changed before the answer",
       parseAndSync,
       {cat({keyData(777, 1), error("ERROR", "42P01"), ready()})}},
      {"sent with the login, before its answer",
       [](std::string_view n) {
         return std::vector<Bytes>{
             cat({startup({{"user", "bob"}, {"database", "db2"}}), parse(n, "SELECT a FROM t WHERE b = $1"), sync()})};
       },
       {cat({authOk(), keyData(777, 1), ready()}), failed},
       true,
       false},
      {"password in the text",
       [](std::string_view n) {
         return std::vector<Bytes>{cat({parse(n, "ALTER USER bob PASSWORD 'x'"), sync()})};
       },
       {failed}},
      {"text capture off", parseAndSync, {failed}, false},
      {"replaced by a later Parse before the answer",
       [](std::string_view n) {
         return std::vector<Bytes>{cat({parse(n, "SELECT a FROM t WHERE b = $1"), bind("", n, {}, {}), execute(""),
                                        parse(n, "SELECT c FROM u"), sync()})};
       },
       {failed}},
      {"closed before the answer",
       [](std::string_view n) {
         return std::vector<Bytes>{cat({parse(n, "SELECT a FROM t WHERE b = $1"), closeMsg('S', n), sync()})};
       },
       {failed}},
      {"answered after a later request run",
       [](std::string_view n) {
         return std::vector<Bytes>{cat({parse(n, "SELECT a FROM t WHERE b = $1"), sync()}), query("SELECT 1")};
       },
       {failed, cat({complete("SELECT 1"), ready()})}},
      {"kept by a ReadyForQuery of no Sync",
       [](std::string_view n) {
         return std::vector<Bytes>{cat({parse(n, "SELECT a FROM t WHERE b = $1"), flush()})};
       },
       {ready(), error("ERROR", "42P01")}},
  };
  // Every event field the comparison covers; tags are flattened to name=value pairs so order and
  // content both count.
  auto fields = [](const query::QueryEvent& e) {
    std::string tags;
    for (const auto& t : e.Tags()) tags += t.Name + "=" + t.Value + ";";
    return std::vector<std::string>{e.Action(),
                                    e.Verb(),
                                    e.Digest(),
                                    std::to_string(e.QueryID()),
                                    e.Text(),
                                    e.TextEmptyReason(),
                                    std::to_string(e.DigestIsTruncated()),
                                    tags,
                                    e.Error(),
                                    std::to_string(e.Warnings()),
                                    std::to_string(e.AffectedRows()),
                                    std::to_string(e.Timestamp().time_since_epoch().count()),
                                    std::to_string(e.Duration().count()),
                                    e.User(),
                                    e.Database(),
                                    e.ApplicationName(),
                                    e.Origin(),
                                    e.ConnectionId()};
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::vector<std::string>> got[2];
    // named is 0 for the unnamed statement and 1 for "s1".
    for (int named = 0; named < 2; ++named) {
      DecoderSettings settings;
      settings.captureQueryText = k.captureText;
      Conn c(settings);
      if (k.loggedIn) c.login();
      int64_t t = 100;
      // Request runs start 10 ms apart and all come before any response, so the Parse's answer
      // always follows every request of the case.
      for (const Bytes& r : k.requests(named ? "s1" : "")) c.request(T(t += 10), r);
      for (const Bytes& r : k.responses) c.response(T(t += 10), r);
      c.reset();
      for (const auto& e : c.events())
        if (e->Action() == "prepare") got[named].push_back(fields(*e));
    }
    // Exactly one prepare event on the unnamed side: the failure made it, a success would have
    // made none.
    ASSERT_EQ(got[0].size(), 1u);
    EXPECT_EQ(got[0], got[1]);
  }
}

// The callback returns at once for a WARNING without sending, so the Execute stays pending,
// completes normally and counts one warning.
TEST_F(ExtendedTest, WarningKeepsTheCommand) {
  auto ev = exchange(cat({parse("", "SELECT f()"), bind("", "", {}, {}), execute(""), sync()}),
                     cat({parseComplete(), bindComplete(), notice("WARNING"), complete("SELECT 1"), ready()}));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Warnings(), 1u);
  EXPECT_EQ(ev[0]->Error(), "");
}

// Two batches in one request run; the second waits for its own answers.
TEST_F(ExtendedTest, PipelineOfTwoSyncs) {
  c.request(T(100), cat({parse("", "SELECT 1"), bind("", "", {}, {}), execute(""), sync(), parse("", "SELECT 2"),
                         bind("", "", {}, {}), execute(""), sync()}));
  c.response(T(103), cat({parseComplete(), bindComplete(), complete("SELECT 1"), ready()}));
  EXPECT_EQ(c.events().size(), 1u);
  // Three pending: the second batch's Parse, its Execute and its Sync marker, since a Bind adds no
  // command.
  EXPECT_EQ(c.s.pending.size(), 3u) << "the second batch waits for its own answers";
  c.response(T(106), cat({parseComplete(), bindComplete(), complete("SELECT 1"), ready()}));
  auto ev = c.events();
  ASSERT_EQ(ev.size(), 1u);
  // Pipelined behind the first batch: the server's time on it runs from the first batch's end.
  EXPECT_EQ(ev[0]->Duration(), milliseconds(3));
  EXPECT_EQ(ev[0]->Timestamp(), T(100));
  EXPECT_TRUE(c.s.pending.empty());
}

// The first Sync closes the failing batch, whose second statement never runs; the batch after it
// runs normally.
TEST_F(ExtendedTest, ErrorInsidePipelineBeforeLaterSync) {
  // Batch 1 fails; batch 2, after its own Sync, runs.
  c.request(T(100), cat({parse("", "SELECT 1/0"), bind("", "", {}, {}), execute(""), parse("", "SELECT 3"),
                         bind("", "", {}, {}), execute(""), sync(), parse("", "SELECT 2"), bind("", "", {}, {}),
                         execute(""), sync()}));
  c.response(T(103), cat({parseComplete(), bindComplete(), error("ERROR", "22012"), ready(), parseComplete(),
                          bindComplete(), complete("SELECT 1"), ready()}));
  auto ev = c.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]->Error(), "22012");
  EXPECT_EQ(ev[1]->Error(), "");
  EXPECT_TRUE(c.s.pending.empty());
}

// The error comes after a Flush, before any Sync was sent, so the connection skips requests until
// the next Sync.
TEST_F(ExtendedTest, ErrorBeforeSyncWasSentSkipsUntilSync) {
  c.request(T(100), cat({parse("", "SELECT 1/0"), bind("", "", {}, {}), execute(""), flush()}));
  c.response(T(102), cat({parseComplete(), bindComplete(), error("ERROR", "22012")}));
  c.reset();
  EXPECT_EQ(c.events().size(), 1u);
  // Sent before the client saw the error: the server skips these.
  c.request(T(104), cat({parse("named", "SELECT 2"), bind("", "named", {}, {}), execute(""), sync()}));
  // The Parse sent while skipping does not add a statement.
  EXPECT_EQ(c.s.prepStmts.getStmt("named"), nullptr);
  c.response(T(106), ready());
  c.reset();
  EXPECT_TRUE(c.events().empty());
  EXPECT_TRUE(c.s.pending.empty());
  // request_Sync cleared the skip flag.
  EXPECT_FALSE(c.s.skipUntilSync);
}

// An empty text answered by EmptyQueryResponse still makes one event, with no verb.
TEST_F(ExtendedTest, EmptyQueryThroughExecute) {
  auto ev = exchange(cat({parse("", ""), bind("", "", {}, {}), execute(""), sync()}),
                     cat({parseComplete(), bindComplete(), emptyQuery(), ready()}));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Verb(), "");
}

// A COPY out run through Execute: its copy messages come before the completion tag, whose count
// gives the affected rows.
TEST_F(ExtendedTest, CopyThroughExtendedKeepsItsEvent) {
  auto ev = exchange(cat({parse("", "COPY t TO STDOUT"), bind("", "", {}, {}), execute(""), sync()}),
                     cat({parseComplete(), bindComplete(), msg('H', Bytes{0, 0, 0}), msg('d', str("1\n")), msg('c', {}),
                          complete("COPY 1"), ready()}));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->AffectedRows(), 1u);
}

// Two portals of one statement; closing portal "P" finds "p" because the name is normalised, and
// closing the statement then leaves no portal.
TEST_F(ExtendedTest, CloseStatementAndPortal) {
  exchange(cat({parse("s", "SELECT 1"), bind("p", "s", {}, {}), bind("p2", "s", {}, {}), sync()}),
           cat({parseComplete(), bindComplete(), bindComplete(), ready()}));
  // Two different portal names, so each Bind adds a portal rather than rebinding one.
  EXPECT_EQ(c.s.prepStmts.portalCount(), 2u);
  exchange(cat({closeMsg('P', "P"), sync()}), cat({closeComplete(), ready()}));
  EXPECT_EQ(c.s.prepStmts.portalCount(), 1u);
  exchange(cat({closeMsg('S', "s"), sync()}), cat({closeComplete(), ready()}));
  EXPECT_EQ(c.s.prepStmts.statementCount(), 0u);
  EXPECT_EQ(c.s.prepStmts.portalCount(), 0u);
}

// Any Parse lifts a server version below 7400 to 7400.
TEST_F(ExtendedTest, ServerVersionFloor) {
  c.s.serverVersion = 0;
  exchange(cat({parse("", "SELECT 1"), sync()}), cat({parseComplete(), ready()}));
  EXPECT_EQ(c.s.serverVersion, 7400u);
}

// The password search finds the text, so the statement keeps no text, and neither does an
// execution of it with a bound value.
TEST_F(ExtendedTest, SensitiveParseTextWithheldFromStatement) {
  exchange(cat({parse("pw", "ALTER USER bob PASSWORD $1"), sync()}), cat({parseComplete(), ready()}));
  auto st = c.s.prepStmts.getStmt("pw");
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->Text, "");
  auto ev = exchange(cat({bind("", "pw", {}, {text("secret")}), execute(""), sync()}),
                     cat({bindComplete(), complete("ALTER ROLE"), ready()}), 200);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Text(), "");
}

// The statement's text is kept; whether an execution's text is withheld depends on the value bound
// for it.
TEST_F(ExtendedTest, BoundPasswordWithheldFromExecution) {
  exchange(cat({parse("c", "SELECT dblink_connect('c', $1)"), sync()}), cat({parseComplete(), ready()}));
  struct Case {
    std::string value, text, reason;
  } cases[] = {
      {"host=h dbname=d", "SELECT dblink_connect('c', 'host=h dbname=d')", ""},
      {"host=h password=secret", "", "sensitive-data"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.value);
    auto ev = exchange(cat({bind("", "c", {}, {text(k.value)}), execute(""), sync()}),
                       cat({bindComplete(), dataRow({"OK"}), complete("SELECT 1"), ready()}), 200);
    ASSERT_EQ(ev.size(), 1u);
    // The reason is asked for first, as the sampler may.
    EXPECT_EQ(ev[0]->TextEmptyReason(), k.reason);
    // An empty reason goes with a full text, and the sensitive-data reason with an empty one.
    EXPECT_EQ(ev[0]->Text(), k.text);
  }
}

// numParams is what the statement counts after the Bind, text whether the execution has a rebuilt
// text.
TEST_F(ExtendedTest, BindUsability) {
  struct Case {
    std::string name;
    Bytes bind;
    uint32_t numParams;
    bool text;
  } cases[] = {
      {"oneCodeForAll", bind("", "s", {1}, {Value{false, {0, 0, 0, 1}}, Value{false, {0, 0, 0, 2}}}), 2, true},
      {"twoCodesThreeValues", bind("", "s", {0, 0}, {text("a"), text("b"), text("c")}), kNumParamsUnusable, false},
      {"badCode", bind("", "s", {2}, {text("a")}), kNumParamsUnusable, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case parses "s" anew, so it starts from a statement whose parameter count is not yet
    // known.
    exchange(cat({parse("s", "SELECT $1, $2"), sync()}), cat({parseComplete(), ready()}));
    auto ev = exchange(cat({k.bind, execute(""), sync()}), cat({bindComplete(), complete("SELECT 1"), ready()}));
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(!ev[0]->Text().empty(), k.text);
    EXPECT_EQ(c.s.prepStmts.getStmt("s")->NumParams.load(), k.numParams);
  }
  // 257 values make the statement unusable for good.
  exchange(cat({parse("s", "SELECT $1"), sync()}), cat({parseComplete(), ready()}));
  // A Bind body written by hand: empty portal name, statement "s", no format codes, 257 four-byte
  // value entries and no result codes.
  Bytes big;
  putStr(big, "");
  putStr(big, "s");
  put16(big, 0);
  put16(big, 257);
  for (int i = 0; i < 257; ++i) put32(big, 0xFFFFFFFF);
  put16(big, 0);
  // The count of values is above kMaxParams, so request_Bind marks the statement unusable, and
  // later Binds of it skip reading the values altogether.
  exchange(cat({msg('B', big), execute(""), sync()}), cat({bindComplete(), complete("SELECT 1"), ready()}));
  EXPECT_EQ(c.s.prepStmts.getStmt("s")->NumParams.load(), kNumParamsUnusable);
}

TEST_F(ExtendedTest, MalformedBodiesCorrupt) {
  // Each body breaks one read: no end to a name, a Close kind other than 'S' or 'P', bytes after a
  // Close's name, an Execute name without its row limit, and so on; each must leave the connection
  // corrupted with nothing pending.
  struct Case {
    std::string name;
    Bytes bytes;
  } cases[] = {
      {"parseNoName", msg('P', str("abcd"))},
      {"parseNoQuery", msg('P', cat({str("n"), Bytes{0}, str("SELECT 1")}))},
      {"parseOidCount", msg('P', cat({Bytes{0}, str("SELECT 1"), Bytes{0, 0, 2, 0, 0, 0, 23}}))},
      {"bindNoPortal", msg('B', str("abcdefgh"))},
      {"bindNoStmt", msg('B', cat({Bytes{0}, str("abcdefgh")}))},
      {"bindShortCodes", msg('B', cat({Bytes{0}, str("s"), Bytes{0, 0, 3, 0, 0, 0, 0}}))},
      {"executeNoName", msg('E', str("abcde"))},
      {"executeNoLimit", msg('E', cat({str("abcd"), Bytes{0}}))},
      {"closeType", msg('C', cat({Bytes{'X'}, str("s"), Bytes{0}}))},
      {"closeExtra", msg('C', cat({Bytes{'S'}, str("s"), Bytes{0, 0}}))},
      {"describeShort", msg('D', Bytes{'S'})},
      {"syncNotEmpty", msg('S', Bytes{1})},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The statement exists so that Bind reads its whole body.
    exchange(cat({parse("s", "SELECT 1"), sync()}), cat({parseComplete(), ready()}));
    // The broken body arrives after the exchange, while nothing of it is pending.
    c.request(T(500), k.bytes);
    EXPECT_EQ(c.s.state, ST_CORRUPTED);
    EXPECT_TRUE(c.s.pending.empty());
    c.reset();
  }
}

// The Sync markers are taken out of the queue, so the answer finds either no command or one of
// another kind at the head and goes to lostSyncAt.
TEST_F(ExtendedTest, LostSyncResponses) {
  struct Case {
    std::string name;
    Bytes req;
    Bytes resp;
  } cases[] = {
      {"parseCompleteNoPending", sync(), cat({parseComplete()})},
      {"parseCompleteWrongHead", cat({execute("x"), sync()}), cat({parseComplete()})},
      {"suspendedNoPending", sync(), cat({suspended()})},
      {"suspendedWrongHead", cat({parse("", "x"), sync()}), cat({suspended()})},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    c.request(T(100), k.req);
    CommandQueue kept;
    // Every pending command but the Sync markers is kept, in order.
    while (!c.s.pending.empty()) {
      CommandPtr p = c.s.pending.take_front();
      if (p->command != kSyncMarker) kept.push_back(std::move(p));
    }
    c.s.pending = std::move(kept);
    c.response(T(101), k.resp);
    // Both ParseComplete and PortalSuspended mark the connection corrupted on a mismatch.
    EXPECT_EQ(c.s.state, ST_CORRUPTED);
    c.reset();
    c.events();
  }
}

// The unnamed statement parsed anew for every execution, with other texts, types and counts of
// values: each execution's text is its own statement's, whether it is made while later ones are
// parsed (the events are held) or at once (the statement records are taken again).
TEST_F(ExtendedTest, ReparsedStatementsKeepTheirExecutionsTexts) {
  // want is the text expected for one execution of text, declared with the types in oids and bound
  // to values.
  struct Case {
    const char* text;
    std::initializer_list<uint32_t> oids;
    std::initializer_list<Value> values;
    const char* want;
  };
  // A one-byte value sent with format code 1; how it is written depends on the parameter type
  // declared for it.
  const Value a{false, Bytes{0x41}};
  // The same text comes back with other types and counts, so a Parse that reuses the replaced
  // statement's digest must still take its new types.
  const Case cases[] = {
      {"SELECT $1", {16}, {a}, "SELECT TRUE"},
      {"SELECT $1", {18}, {a}, "SELECT 'A'"},
      {"SELECT $1, $2", {16, 16}, {a, a}, "SELECT TRUE, TRUE"},
      {"SELECT $1", {16}, {a}, "SELECT TRUE"},
      {"SELECT $1 FROM t", {18}, {a}, "SELECT 'A' FROM t"},
  };
  int64_t t = 100;
  // Held events keep their statements alive, so each later Parse gets another record; events let
  // go return their records, so later Parses get them back.
  for (const bool hold : {true, false}) {
    SCOPED_TRACE(hold ? "held" : "made at once");
    std::vector<query::QueryEventPtr> held;
    for (const Case& k : cases) {
      auto ev = exchange(cat({parse("", k.text, k.oids), bind("", "", {1}, k.values), execute(""), sync()}),
                         cat({parseComplete(), bindComplete(), complete("SELECT 1"), ready()}), t += 100);
      ASSERT_EQ(ev.size(), 1u);
      if (hold) {
        held.push_back(ev[0]);
      } else {
        EXPECT_EQ(ev[0]->Text(), k.want);
      }
    }
    // Checked only after every later Parse: each held event still reads the statement it shares.
    for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i]->Text(), cases[i].want) << i;
  }
}

// A Parse that replaces a statement of the same name gets what a fresh connection makes of its
// text, whatever the statement it replaces was digested from, whatever text the connection parsed
// before that and whatever changed in between.
TEST(ExtendedReparse, ReplacingStatementDigestsAsAFreshOne) {
  // A case compares the second Parse on a connection that parsed first (and earlier) with the same
  // Parse on a fresh one.
  struct Case {
    const char* name;
    std::string first, second;
    // Run between the two Parses.
    void (*between)(DecoderRuntime&, core::digest::TagLists&);
    // The second Parse is answered with an error: the event is the Parse's own, with its text.
    bool secondFails = false;
    // Parsed before the first, when not empty.
    std::string earlier = {};
    // Run before the first Parse, when given.
    void (*atStart)(DecoderRuntime&, core::digest::TagLists&) = nullptr;
  };
  // For cases where nothing changes between the two Parses.
  auto nothing = [](DecoderRuntime&, core::digest::TagLists&) {};
  // The cases cover request_Parse's three ways to a digest: the replaced statement's (same text,
  // flags and no comment), the task's cache, and a new digest; changed flags, comments that may
  // carry tags and an empty text after a withheld one must each skip the replaced statement's
  // digest.
  const Case cases[] = {
      {"same text", "SELECT a FROM t WHERE b = $1", "SELECT a FROM t WHERE b = $1", nothing},
      {"another text of the same length", "SELECT a FROM t1", "SELECT b FROM t2", nothing},
      {"a longer text", "SELECT a FROM t", "SELECT a FROM t WHERE b = 1", nothing},
      {"a shorter text", "SELECT a FROM t WHERE b = 1", "SELECT a FROM t", nothing},
      {"digest flags changed", "SELECT a FROM t WHERE b = $1", "SELECT a FROM t WHERE b = $1",
       [](DecoderRuntime& r, core::digest::TagLists&) {
         r.SetDigestLevelFlags(core::digest::SqlDigestFlags::fold_dollar_params);
       }},
      {"tags", "SELECT 1 /* app=web */", "SELECT 1 /* app=web */", nothing},
      {"tag denied", "SELECT 1 /* app=web */", "SELECT 1 /* app=web */",
       [](DecoderRuntime&, core::digest::TagLists& t) { t.AddDenylisted("app"); }},
      {"empty after a withheld text", "ALTER USER bob PASSWORD 'x'", "", nothing},
      {"withheld text parsed again", "ALTER USER bob PASSWORD 'x'", "ALTER USER bob PASSWORD 'x'", nothing, true},
      {"same text, failing", "SELECT a FROM t WHERE b = $1", "SELECT a FROM t WHERE b = $1", nothing, true},
      {"a text parsed before another", "SELECT 1", "SELECT a FROM t WHERE b = $1", nothing, false,
       "SELECT a FROM t WHERE b = $1"},
      {"a text parsed before another, flags changed", "SELECT 1", "SELECT a FROM t WHERE b = $1",
       [](DecoderRuntime& r, core::digest::TagLists&) {
         r.SetDigestLevelFlags(core::digest::SqlDigestFlags::fold_dollar_params);
       },
       false, "SELECT a FROM t WHERE b = $1"},
      {"a withheld text parsed before another", "SELECT 1", "ALTER USER bob PASSWORD 'x'", nothing, false,
       "ALTER USER bob PASSWORD 'x'"},
      {"a withheld text parsed before another, failing", "SELECT 1", "ALTER USER bob PASSWORD 'x'", nothing, true,
       "ALTER USER bob PASSWORD 'x'"},
      {"a tagged text parsed before another, tag denied", "SELECT 1", "SELECT 1 /* app=web */",
       [](DecoderRuntime&, core::digest::TagLists& t) { t.AddDenylisted("app"); }, false, "SELECT 1 /* app=web */"},
      {"a tagged text parsed before another, tag admitted again", "SELECT 1", "SELECT 1 /* app=web */",
       [](DecoderRuntime&, core::digest::TagLists& t) { t.SetDenylisted({}); }, false, "SELECT 1 /* app=web */",
       [](DecoderRuntime&, core::digest::TagLists& t) { t.AddDenylisted("app"); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The installed settings with tag lists of the case's own.
    auto digest = std::make_shared<core::digest::Settings>(*core::digest::pgsql::Installed().shared());
    digest->tagLists = std::make_shared<core::digest::TagLists>();
    // Both connections share this runtime, so a flag change made by between reaches the fresh
    // connection too.
    auto runtime = std::make_shared<DecoderRuntime>(kDefaultSlowQuery, digest->tagLists);
    DecoderSettings settings;
    settings.digest = digest;
    // One Parse, Bind, Execute and Sync, answered normally or with a syntax error; the last event
    // is returned.
    auto run = [](Conn& c, const std::string& text, int64_t t, bool fails = false) {
      c.request(T(t), cat({parse("", text), bind("", "", {}, {}), execute(""), sync()}));
      c.response(T(t + 1), fails ? cat({error("ERROR", "42601"), ready()})
                                 : cat({parseComplete(), bindComplete(), complete("SELECT 1"), ready()}));
      c.reset();
      auto ev = c.events();
      EXPECT_EQ(ev.size(), 1u);
      return ev.empty() ? nullptr : ev.back();
    };
    if (k.atStart != nullptr) k.atStart(*runtime, *digest->tagLists);
    // The connection that carries the earlier statements into the second Parse.
    Conn again(settings, runtime);
    again.login();
    if (!k.earlier.empty()) run(again, k.earlier, 50);
    run(again, k.first, 100);
    k.between(*runtime, *digest->tagLists);
    auto got = run(again, k.second, 200, k.secondFails);
    // The reference, made after between so it runs under the same flags and tag lists.
    Conn fresh(settings, runtime);
    fresh.login();
    auto want = run(fresh, k.second, 200, k.secondFails);
    ASSERT_TRUE(got && want);
    EXPECT_EQ(got->Digest(), want->Digest());
    EXPECT_EQ(got->QueryID(), want->QueryID());
    EXPECT_EQ(got->Verb(), want->Verb());
    EXPECT_EQ(got->Tags(), want->Tags());
    EXPECT_EQ(got->DigestIsTruncated(), want->DigestIsTruncated());
    EXPECT_EQ(got->Text(), want->Text());
    EXPECT_EQ(got->TextEmptyReason(), want->TextEmptyReason());
  }
}

// Connections of decoders with digesters of their own, decoded by one task, each get their own
// digester's digest of the same text, whichever parsed it first.
TEST(ExtendedReparse, DecodersDigestWithTheirOwnSettings) {
  // A digester that cuts digests to 8 characters.
  auto cut = std::make_shared<core::digest::Settings>(*core::digest::pgsql::Installed().shared());
  cut->maxDigestLength = 8;
  DecoderSettings cutting;
  cutting.digest = cut;
  const std::string text = "SELECT a FROM t WHERE b = $1";
  // Each order gives one connection the text first, so a cached digest of one decoder must not
  // serve the other.
  for (const bool cutFirst : {true, false}) {
    SCOPED_TRACE(cutFirst ? "cutting first" : "cutting second");
    Conn whole, shortened(cutting);
    std::vector<Conn*> order = {&whole, &shortened};
    if (cutFirst) std::swap(order[0], order[1]);
    for (Conn* c : order) {
      c->login();
      c->request(T(100), cat({parse("", text), bind("", "", {}, {}), execute(""), sync()}));
      c->response(T(101), cat({parseComplete(), bindComplete(), complete("SELECT 1"), ready()}));
      c->reset();
    }
    auto a = whole.events(), b = shortened.events();
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_FALSE(a[0]->DigestIsTruncated());
    EXPECT_TRUE(b[0]->DigestIsTruncated());
    // The cut digest is 8 characters and marked truncated, and its query ID differs from the whole
    // digest's.
    EXPECT_EQ(b[0]->Digest().size(), 8u);
    EXPECT_NE(a[0]->QueryID(), b[0]->QueryID());
  }
}

// One connection cycling through more texts than the task's digest cache holds, some sharing its
// places ("BEGIN;" and "END;" do), gets for each what a fresh connection makes of it, every time.
TEST(ExtendedReparse, MoreTextsThanTheDigestCacheHolds) {
  // 302 texts in all; "BEGIN;" and "END;" share places in the cache.
  std::vector<std::string> texts = {"BEGIN;", "END;"};
  for (int i = 0; i < 300; ++i) texts.push_back("SELECT c" + std::to_string(i) + " FROM t WHERE k = $1");
  auto run = [](Conn& c, const std::string& text, int64_t t) {
    c.request(T(t), cat({parse("", text), bind("", "", {}, {}), execute(""), sync()}));
    c.response(T(t + 1), cat({parseComplete(), bindComplete(), complete("SELECT 1"), ready()}));
    c.reset();
    auto ev = c.events();
    EXPECT_EQ(ev.size(), 1u);
    return ev.empty() ? nullptr : ev.back();
  };
  Conn cycling;
  cycling.login();
  int64_t t = 100;
  // The second round meets each text again after all the others were parsed since.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& text : texts) {
      SCOPED_TRACE(text);
      // A fresh connection for each text gives the reference result.
      Conn fresh;
      fresh.login();
      auto want = run(fresh, text, 100);
      auto got = run(cycling, text, t += 10);
      ASSERT_TRUE(got && want);
      EXPECT_EQ(got->Digest(), want->Digest());
      EXPECT_EQ(got->QueryID(), want->QueryID());
      EXPECT_EQ(got->Verb(), want->Verb());
      EXPECT_EQ(got->Text(), want->Text());
    }
  }
}

// A Parse into the unnamed statement removes the unnamed portal bound to the statement it
// replaces, even for the same text: an Execute without a new Bind finds no portal, and a Bind
// after it makes the portal anew.
TEST_F(ExtendedTest, ReparseRemovesTheUnnamedPortal) {
  // The same answer serves every run that completes.
  const Bytes answered = cat({parseComplete(), bindComplete(), complete("SELECT 1"), ready()});
  auto ev = exchange(cat({parse("", "SELECT g FROM t"), bind("", "", {}, {}), execute(""), sync()}), answered);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Verb(), "select");
  EXPECT_EQ(c.s.prepStmts.portalCount(), 1u);

  // The Parse into the unnamed statement drops its unnamed portal, so the Execute without a Bind
  // gets the placeholder ID and digest.
  ev = exchange(cat({parse("", "SELECT g FROM t"), execute(""), sync()}),
                cat({parseComplete(), error("ERROR", "34000"), ready()}), 200);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Digest(), "unknown prepared statement");
  EXPECT_EQ(ev[0]->QueryID(), unknownPreparedStatementID());
  EXPECT_EQ(c.s.prepStmts.portalCount(), 0u);
  EXPECT_EQ(c.s.prepStmts.getPortal(""), nullptr);

  // With no portal left, the Bind adds a new one rather than rebinding.
  ev = exchange(cat({bind("", "", {}, {}), execute(""), sync()}), cat({bindComplete(), complete("SELECT 1"), ready()}),
                300);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Verb(), "select");
  EXPECT_EQ(c.s.prepStmts.portalCount(), 1u);
  ASSERT_NE(c.s.prepStmts.getPortal(""), nullptr);
  // The new portal points at the unnamed statement parsed last.
  EXPECT_EQ(c.s.prepStmts.getPortal("")->prepStmt, c.s.prepStmts.getStmt(""));
}

}  // namespace
}  // namespace zr::agents::proto::pgsql
