// Clients that keep sending before the server has answered: responses answer the pending commands
// strictly in the order they were sent, and each direction is decoded as its bytes arrive.
#include <gtest/gtest.h>

#include "agents/proto/pgsql/settings.h"
#include "agents/proto/pgsql/testing_decoder.h"
#include "testing/log_lines.h"

namespace zr::agents::proto::pgsql {
namespace {

using namespace fixtures;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// What a test checks of an event.
struct Seen {
  std::string action;
  std::string digest;
  uint64_t rows = 0;
  std::string error;
  bool cursor = false;
  // The defaulted comparison lets whole event lists be checked with one EXPECT_EQ, and PrintTo
  // below makes a mismatch readable.
  bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* os) {
  *os << "{" << s.action << " [" << s.digest << "] rows=" << s.rows << " err=" << s.error << " cursor=" << s.cursor
      << "}";
}

std::vector<Seen> seen(const std::vector<query::QueryEventPtr>& ev) {
  std::vector<Seen> out;
  for (const auto& e : ev) out.push_back({e->Action(), e->Digest(), e->AffectedRows(), e->Error(), e->IsCursorOp()});
  return out;
}

// One run of a direction, at a time stamp.
struct Step {
  bool request;
  int64_t t;
  Bytes bytes;
};
// Req and Resp tag a run with its direction. play feeds the runs in order, each at T(t); the
// expected durations below show t counts milliseconds.
Step Req(int64_t t, Bytes b) { return {true, t, std::move(b)}; }
Step Resp(int64_t t, Bytes b) { return {false, t, std::move(b)}; }

class PipelineTest : public ::testing::Test {
 protected:
  // Every test starts on a logged-in connection.
  void SetUp() override { c.login(); }
  void play(const std::vector<Step>& runs) {
    for (const Step& r : runs) {
      if (r.request) {
        c.request(T(r.t), r.bytes);
      } else {
        c.response(T(r.t), r.bytes);
      }
    }
  }
  Conn c;
};

// Sends Parse, Bind and Execute on the unnamed statement and portal with no Sync, so callers
// decide where the Sync goes and can batch several.
Bytes unnamed(std::string_view sql) { return cat({parse("", sql), bind("", "", {}, {}), execute("")}); }
// The server side of unnamed(): ParseComplete, BindComplete, the given number of one-column rows
// and the completion tag, without ReadyForQuery.
Bytes answerRows(int rows, std::string_view tag) {
  Bytes b = cat({parseComplete(), bindComplete()});
  for (int i = 0; i < rows; ++i) b = cat({b, dataRow({"1"})});
  return cat({b, complete(tag)});
}

// In the error rows, the division error lands on the first Execute. SELECT 3, before that batch's
// Sync, is skipped and never reported, so four commands give three events. When the error arrives
// before the client's Sync is decoded, skipping carries into the next run: SELECT 3 and even the
// simple query SELECT 4 are dropped up to the Sync, and SELECT 5 is still matched. A statement
// refused at Parse gives a prepare event with the error, and its Bind and Execute are skipped.
TEST_F(PipelineTest, ResponsesAnswerCommandsInTheOrderSent) {
  struct Case {
    const char* name;
    std::vector<Step> runs;
    // Among the other rows, a multi-statement query with two completion tags before one
    // ReadyForQuery is a single event with 2 rows. COPY data sent before the CopyInResponse still
    // gives one event with the COPY tag's 2 rows. A notification from process 7 adds a cursor
    // "execute" event for its channel between the two queries. A Terminate after a query adds no
    // event.
    std::vector<Seen> want;
  } cases[] = {
      {"simple queries sent back to back",
       {Req(100, cat({query("SELECT 1"), query("SELECT 2"), query("UPDATE t SET a = 1")})),
        Resp(102, cat({rowDesc({"a"}), dataRow({"1"}), complete("SELECT 1"), ready()})),
        Resp(103, cat({rowDesc({"a"}), dataRow({"2"}), dataRow({"2"}), complete("SELECT 2"), ready()})),
        Resp(104, cat({complete("UPDATE 7"), ready()}))},
       {{"query", "select ?", 1, "", false},
        {"query", "select ?", 2, "", false},
        {"query", "update t set a=?", 7, "", false}}},
      {"a simple query behind unanswered extended commands waits its turn",
       {Req(100, cat({unnamed("SELECT 1"), sync()})), Req(101, query("SELECT 2")),
        Resp(103, cat({answerRows(1, "SELECT 1"), ready()})),
        Resp(104, cat({rowDesc({"a"}), dataRow({"2"}), complete("SELECT 1"), ready()}))},
       {{"execute", "select ?", 1, "", false}, {"query", "select ?", 1, "", false}}},
      {"extended commands behind an unanswered simple query wait their turn",
       {Req(100, query("SELECT 1")), Req(101, cat({parse("s1", "SELECT 2"), sync()})),
        Resp(103, cat({rowDesc({"a"}), dataRow({"1"}), complete("SELECT 1"), ready()})),
        Resp(104, cat({parseComplete(), ready()}))},
       {{"query", "select ?", 1, "", false}, {"prepare", "select ?", 0, "", false}}},
      {"one batch, its Sync in a later run",
       {Req(100, cat({unnamed("SELECT 1"), unnamed("SELECT 2")})), Req(101, sync()),
        Resp(103, cat({answerRows(1, "SELECT 1"), answerRows(1, "SELECT 1"), ready()}))},
       {{"execute", "select ?", 1, "", false}, {"execute", "select ?", 1, "", false}}},
      {"an error skips to the Sync; the batches and queries after it are still matched",
       {Req(100,
            cat({unnamed("SELECT 1/0"), unnamed("SELECT 3"), sync(), unnamed("SELECT 4"), sync(), query("SELECT 5")})),
        Resp(103, cat({parseComplete(), bindComplete(), error("ERROR", "22012"), ready()})),
        Resp(104, cat({answerRows(2, "SELECT 2"), ready()})),
        Resp(105, cat({rowDesc({"a"}), dataRow({"5"}), complete("SELECT 1"), ready()}))},
       {{"execute", "select ?/?", 0, "22012", false},
        {"execute", "select ?", 2, "", false},
        {"query", "select ?", 1, "", false}}},
      {"an error before the client's Sync was decoded: what comes up to it is skipped, a query included",
       {Req(100, cat({unnamed("SELECT 1/0"), flush()})),
        Resp(102, cat({parseComplete(), bindComplete(), error("ERROR", "22012")})),
        Req(103, cat({unnamed("SELECT 3"), query("SELECT 4"), sync(), query("SELECT 5")})), Resp(104, ready()),
        Resp(105, cat({rowDesc({"a"}), dataRow({"5"}), complete("SELECT 1"), ready()}))},
       {{"execute", "select ?/?", 0, "22012", false}, {"query", "select ?", 1, "", false}}},
      {"a statement refused at Parse is an error of the prepare family",
       {Req(100, cat({parse("bad", "SELECT * FROM nope"), bind("", "bad", {}, {}), execute(""), sync(),
                      unnamed("SELECT 2"), sync()})),
        Resp(102, cat({error("ERROR", "42P01"), ready(), answerRows(1, "SELECT 1"), ready()}))},
       {{"prepare", "select * from nope", 0, "42P01", false}, {"execute", "select ?", 1, "", false}}},
      {"a multi-statement query is one call",
       {Req(100, cat({query("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)"), query("SELECT 1")})),
        Resp(102, cat({complete("INSERT 0 1"), complete("INSERT 0 1"), ready(), rowDesc({"a"}), dataRow({"1"}),
                       complete("SELECT 1"), ready()}))},
       {{"query", "insert into t values (?); insert into t values (?)", 2, "", false},
        {"query", "select ?", 1, "", false}}},
      {"COPY from a client that sends the data before the answer",
       {Req(100, cat({query("COPY t FROM STDIN"), msg('d', str("1\n")), msg('d', str("2\n")), msg('c', {})})),
        Resp(102, msg('G', Bytes{0, 0, 1, 0, 0})), Resp(103, cat({complete("COPY 2"), ready()}))},
       {{"query", "copy t from stdin", 2, "", false}}},
      {"a notification between pipelined answers adds a row to its listen id",
       {Req(100, cat({query("SELECT 1"), query("SELECT 2")})),
        Resp(102, cat({rowDesc({"a"}), dataRow({"1"}), complete("SELECT 1"), ready(), notification(7, "ch", "x")})),
        Resp(103, cat({rowDesc({"a"}), dataRow({"2"}), complete("SELECT 1"), ready()}))},
       {{"query", "select ?", 1, "", false},
        {"execute", "listen ch", 1, "", true},
        {"query", "select ?", 1, "", false}}},
      {"a Terminate behind unanswered commands: they are answered first",
       {Req(100, cat({query("SELECT 1"), terminate()})),
        Resp(102, cat({rowDesc({"a"}), dataRow({"1"}), complete("SELECT 1"), ready()}))},
       {{"query", "select ?", 1, "", false}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // OnClear and login start each row on a new session. The events() call whose result is unused
    // is there so the comparison after play sees only this row's events.
    c.s.OnClear();
    c.login();
    c.events();
    play(k.runs);
    EXPECT_EQ(seen(c.events()), k.want);
    // Every row ends fully answered, so nothing may be left pending.
    EXPECT_TRUE(c.s.pending.empty());
  }
}

TEST_F(PipelineTest, FlushAndPortalSuspendedKeepTheirMeaning) {
  // A cursor read in chunks, each Execute sent with a Flush before the previous chunk's answer.
  play({Req(100, cat({parse("s", "SELECT g FROM generate_series(1, 7) g"), bind("c", "s", {}, {}), execute("c", 3),
                      flush(), execute("c", 3), flush()})),
        Resp(102, cat({parseComplete(), bindComplete(), dataRow({"1"}), dataRow({"2"}), dataRow({"3"}), suspended()})),
        Req(103, cat({execute("c", 3), flush()})),
        Resp(104, cat({dataRow({"4"}), dataRow({"5"}), dataRow({"6"}), suspended()})),
        Resp(105, cat({dataRow({"7"}), complete("SELECT 1")}))});
  // The first Execute, limited to 3 rows, ends in PortalSuspended and is not a cursor operation;
  // later Executes of the same portal are. The last chunk gives 1 row and ends at CommandComplete,
  // and the Flush after each Execute does not end the batch.
  EXPECT_EQ(seen(c.events()), (std::vector<Seen>{{"prepare", "select g from generate_series(?, ?) g", 0, "", false},
                                                 {"execute", "select g from generate_series(?, ?) g", 3, "", false},
                                                 {"execute", "select g from generate_series(?, ?) g", 3, "", true},
                                                 {"execute", "select g from generate_series(?, ?) g", 1, "", true}}));
  // A portal name bound anew before the answer to an Execute of the old portal came: the new
  // portal's Execute is no cursor operation.
  play({Req(200, cat({bind("c", "s", {}, {}), execute("c", 2), flush(), closeMsg('P', "c"), bind("c", "s", {}, {}),
                      execute("c"), sync()})),
        Resp(202, cat({bindComplete(), dataRow({"1"}), dataRow({"2"}), suspended(), closeComplete(), bindComplete()})),
        Resp(203, cat({dataRow({"1"}), complete("SELECT 1"), ready()}))});
  // The second play reuses statement s from the first. Portal c, bound again after its Close,
  // gives an Execute that is not a cursor operation, although the earlier binding of the same name
  // was read in a chunk.
  EXPECT_EQ(seen(c.events()), (std::vector<Seen>{{"execute", "select g from generate_series(?, ?) g", 2, "", false},
                                                 {"execute", "select g from generate_series(?, ?) g", 1, "", false}}));
}

// In the row where a query is sent while the one before it is answered, SELECT 1 runs from 100 to
// its completion at 107, which is 7 ms. SELECT 2 arrived at 106, before that completion, so it is
// timed from 107 to 115, which is 8 ms. In the last row, SELECT 2 is timed from 103 (later than
// its arrival at 101) to 112, which is 9 ms, and SELECT 3 from 112 to 114.
TEST_F(PipelineTest, PipelinedCommandsAreTimedFromTheCompletionBeforeThem) {
  struct Case {
    const char* name;
    std::vector<Step> runs;
    // Within one batch, each Execute is timed from its own request run. When the second command
    // arrives in a run at 101, it takes 3 ms, while the first, from 100, takes 4.
    std::vector<nanoseconds> durations;
  } cases[] = {
      // Not pipelined: each from its own request.
      {"one exchange after the other",
       {Req(100, query("SELECT 1")), Resp(105, cat({complete("SELECT 1"), ready()})), Req(110, query("SELECT 2")),
        Resp(113, cat({complete("SELECT 1"), ready()}))},
       {milliseconds(5), milliseconds(3)}},
      {"a batch answered at once: every command from the request",
       {Req(100, cat({unnamed("SELECT 1"), unnamed("SELECT 2"), sync()})),
        Resp(104, cat({answerRows(1, "SELECT 1"), answerRows(1, "SELECT 1"), ready()}))},
       {milliseconds(4), milliseconds(4)}},
      {"a batch whose request came in two runs",
       {Req(100, unnamed("SELECT 1")), Req(101, cat({unnamed("SELECT 2"), sync()})),
        Resp(104, cat({answerRows(1, "SELECT 1"), answerRows(1, "SELECT 1"), ready()}))},
       {milliseconds(4), milliseconds(3)}},
      // Pipelined: from the later of the arrival and the completion before it.
      {"queries sent back to back",
       {Req(100, cat({query("SELECT 1"), query("SELECT 2")})), Resp(105, cat({complete("SELECT 1"), ready()})),
        Resp(108, cat({complete("SELECT 1"), ready()}))},
       {milliseconds(5), milliseconds(3)}},
      {"a query sent while the one before it was answered",
       {Req(100, query("SELECT 1")), Resp(105, cat({rowDesc({"a"}), dataRow({"1"})})), Req(106, query("SELECT 2")),
        Resp(107, cat({complete("SELECT 1"), ready()})), Resp(115, cat({complete("SELECT 1"), ready()}))},
       {milliseconds(7), milliseconds(8)}},
      {"a query arriving after the completion before it",
       {Req(100, query("SELECT 1")), Req(101, query("SELECT 2")), Resp(103, cat({complete("SELECT 1"), ready()})),
        Req(110, query("SELECT 3")), Resp(112, cat({complete("SELECT 1"), ready()})),
        Resp(114, cat({complete("SELECT 1"), ready()}))},
       {milliseconds(3), milliseconds(9), milliseconds(2)}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    c.s.OnClear();
    c.login();
    c.events();
    play(k.runs);
    std::vector<nanoseconds> got;
    for (const auto& e : c.events()) got.push_back(e->Duration());
    EXPECT_EQ(got, k.durations);
  }
}

TEST_F(PipelineTest, CommandsSentBeforeTheLoginEndsWaitForIt) {
  Conn fresh;
  // The query is queued behind the startup packet in the same run, and its answer comes in the
  // same response run after the login's ReadyForQuery.
  fresh.request(T(0), cat({startup({{"user", "bob"}, {"database", "shop"}}), query("SELECT 1")}));
  fresh.response(T(2), cat({authOk(), paramStatus("server_version", "15.4"), keyData(7, 1), ready(), rowDesc({"a"}),
                            dataRow({"1"}), complete("SELECT 1"), ready()}));
  const auto ev = fresh.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->AffectedRows(), 1u);
  // The backend's key came after the command: it is still the command's connection.
  EXPECT_EQ(ev[0]->ConnectionId(), "7");
  EXPECT_EQ(fresh.s.user(), "bob");
  EXPECT_TRUE(fresh.s.pending.empty());
}

TEST_F(PipelineTest, LossesAreLoggedOncePerConnectionWithItsAddress) {
  zr::testing::LogLines log(log::WARN);
  c.request(T(100), cat({query("SELECT 1"), query("SELECT 2")}));
  // Passing no payload is the dropped-response case. Both queued queries are reported without
  // answers, and the first WARN line is written.
  c.s.OnResponse(T(101), nullptr);  // response bytes dropped: both reported without their answer
  EXPECT_EQ(c.events().size(), 2u);
  c.reset();
  // A length of 1 is below the 4 bytes the length field itself takes, so the message boundary is
  // lost. This second loss on the same connection is only counted, so the log still holds one WARN
  // line.
  c.request(T(102), Bytes{'Q', 0, 0, 0, 1});  // a length no message has
  auto warns = log.Texts("WARN");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].find("{10.0.0.1:5000} PostgreSQL decoding lost: response bytes dropped"), std::string::npos)
      << warns[0];
  EXPECT_NE(warns[0].find("lost_boundary_response"), std::string::npos) << warns[0];
  // A connection that starts over logs its own.
  c.s.OnClear();
  c.login();
  // After OnClear the connection logs again: the same malformed request now writes a second WARN,
  // this time naming lost_boundary_request.
  c.request(T(200), Bytes{'Q', 0, 0, 0, 1});
  warns = log.Texts("WARN");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_NE(warns[1].find("lost_boundary_request"), std::string::npos) << warns[1];
}

}  // namespace
}  // namespace zr::agents::proto::pgsql
