#include <gtest/gtest.h>

#include "agents/proto/pgsql/settings.h"
#include "agents/proto/pgsql/testing_decoder.h"
#include "core/ident/ident.h"
#include "testing/log_lines.h"

namespace zr::agents::proto::pgsql {
namespace {

using namespace fixtures;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

class SimpleTest : public ::testing::Test {
 protected:
  void SetUp() override { c.login(); }
  // One simple query cycle: request at t, response at t+d.
  std::vector<query::QueryEventPtr> run(std::string_view sql, const Bytes& responses, int64_t t = 100, int64_t d = 5) {
    c.request(T(t), query(sql));
    c.response(T(t + d), responses);
    c.reset();
    return c.events();
  }
  Conn c;
};

TEST_F(SimpleTest, SelectCompletesAtReadyForQuery) {
  auto ev = run("SELECT 1", cat({rowDesc({"x"}), dataRow({"1"}), complete("SELECT 1"), ready()}));
  ASSERT_EQ(ev.size(), 1u);
  const auto& e = *ev[0];
  EXPECT_EQ(e.Action(), "query");
  EXPECT_EQ(e.Verb(), "select");
  EXPECT_EQ(e.AffectedRows(), 1u);
  EXPECT_EQ(e.Text(), "SELECT 1");
  EXPECT_EQ(e.User(), "alice");
  EXPECT_EQ(e.Database(), "shop");
  EXPECT_EQ(e.ApplicationName(), "app");
  EXPECT_EQ(e.ConnectionId(), "4242");
  EXPECT_EQ(e.Origin(), "10.0.0.1:5000");
  EXPECT_EQ(e.Timestamp(), T(100));
  EXPECT_EQ(e.Duration(), milliseconds(5));
  EXPECT_EQ(e.Error(), "");
  EXPECT_EQ(e.QueryID(), core::ident::IDFromString(e.Digest()));
}

// The digest is made over a copy of the text in the event's own buffer; one longer than the text
// (a collapsed list at the very end) and the digest of a text longer than the record keeps come
// from elsewhere. Each event keeps its own text and digest, whichever events follow.
TEST(SimpleDigest, EventsKeepTheirTextAndDigest) {
  DecoderSettings settings;
  settings.queryDigestFlags = core::digest::SqlDigestFlags::strip_insert_columns;
  Conn c(settings);
  c.login();
  const std::string longText = "SELECT '" + std::string(3000, 'y') + "' AS a";
  struct Case {
    std::string name;
    std::string text;
    std::string digest;
  } cases[] = {
      {"inRecord", "SELECT a FROM t WHERE b = 42", "select a from t where b=?"},
      {"digestLongerThanText", "insert into t select f(", "insert into t select f(...)"},
      {"textLongerThanKept", longText, "select ? as a"},
      {"shortAfterLong", "select 1", "select ?"},
  };
  for (const auto& k : cases) c.request(T(10), query(k.text));
  c.response(T(12), cat({complete("SELECT 1"), ready(), complete("INSERT 0 1"), ready(), complete("SELECT 1"), ready(),
                         complete("SELECT 1"), ready()}));
  const auto ev = c.events();
  ASSERT_EQ(ev.size(), std::size(cases));
  for (size_t i = 0; i < ev.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(ev[i]->Text(), cases[i].text);
    EXPECT_EQ(ev[i]->Digest(), cases[i].digest);
    EXPECT_EQ(ev[i]->QueryID(), core::ident::IDFromString(cases[i].digest));
  }
}

TEST_F(SimpleTest, RowCountsFromTags) {
  struct Case {
    std::string name;
    Bytes responses;
    uint64_t rows;
    bool corrupted = false;
  } cases[] = {
      {"multiStatement", cat({complete("SELECT 1"), complete("SELECT 1"), ready()}), 2},
      {"selectWithoutCount", cat({dataRow({"a"}), dataRow({"b"}), complete("SELECT"), ready()}), 2},
      {"insert", cat({complete("INSERT 0 3"), ready()}), 3},
      {"insertShort", cat({complete("INSERT 3"), ready()}), 0, true},
      {"update", cat({complete("UPDATE 7"), ready()}), 7},
      {"deleteNoCount", cat({complete("DELETE"), ready()}), 0},
      {"merge", cat({complete("MERGE 4"), ready()}), 4},
      {"copyCount", cat({complete("COPY 10"), ready()}), 10},
      {"copyCountedData",
       cat({msg('H', Bytes{0, 0, 0}), msg('d', str("a\n")), msg('d', str("b\n")), msg('c', {}), complete("COPY"),
            ready()}),
       2},
      {"notNumber", cat({complete("UPDATE x"), ready()}), 0, true},
      {"other", cat({complete("CREATE TABLE"), ready()}), 0},
      // Tags as a server need not send them: case, blanks, extra words, limits of the count.
      {"lowerCase", cat({complete("update 7"), ready()}), 7},
      {"mixedCaseInsert", cat({complete("Insert 0 3"), ready()}), 3},
      {"blanks", cat({complete(" \tUPDATE \t 7 "), ready()}), 7},
      {"extraWords", cat({complete("SELECT 2 9"), ready()}), 2},
      {"fetch", cat({complete("FETCH 6"), ready()}), 6},
      {"move", cat({complete("MOVE 5"), ready()}), 5},
      {"leadingZeros", cat({complete("DELETE 0009"), ready()}), 9},
      {"largestCount", cat({complete("INSERT 0 18446744073709551615"), ready()}), 18446744073709551615u},
      {"nineteenDigits", cat({complete("UPDATE 9999999999999999999"), ready()}), 9999999999999999999u},
      {"countTooLarge", cat({complete("UPDATE 18446744073709551616"), ready()}), 0, true},
      {"signedCount", cat({complete("DELETE -1"), ready()}), 0, true},
      {"plusCount", cat({complete("DELETE +1"), ready()}), 0, true},
      {"countWithSuffix", cat({complete("UPDATE 7x"), ready()}), 0, true},
      {"verbWithSuffix", cat({complete("UPDATES x"), ready()}), 0},
      {"verbPrefix", cat({complete("UPDAT x"), ready()}), 0},
      {"longVerb", cat({complete("AVERYLONGCOMMANDTAGTHATISLONGERTHANMOST x"), ready()}), 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    c.s.serverVersion = 0;
    auto ev = run("SELECT 1; SELECT 1", k.responses);
    if (k.corrupted) {
      EXPECT_EQ(c.s.state, ST_RESET) << "a reset ends the corruption";
      EXPECT_TRUE(ev.empty());
      continue;
    }
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]->AffectedRows(), k.rows);
  }
}

TEST_F(SimpleTest, TagsWithoutACountTellWhy) {
  const struct {
    const char* tag;
    const char* why;
  } cases[] = {
      {"INSERT 0", "invalid SuccessCallback err EOF [version=9000 slen=2 status=INSERT 0]"},
      {"UPDATE 7x", "err strconv.ParseUint: parsing \"7x\": invalid syntax [version=9000 slen=2 status=UPDATE 7x]"},
      {"SELECT 18446744073709551616",
       "err strconv.ParseUint: parsing \"18446744073709551616\": value out of range [version=9000 slen=2"},
      {"COPY -3", "err strconv.ParseUint: parsing \"-3\": invalid syntax [version=9000 slen=2 status=COPY -3]"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.tag);
    c.s.OnClear();
    c.login();
    c.s.serverVersion = 9000;
    zr::testing::LogLines log(log::WARN);
    EXPECT_TRUE(run("SELECT 1", cat({complete(k.tag), ready()})).empty());
    const auto warns = log.Texts("WARN");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_NE(warns[0].find(k.why), std::string::npos) << warns[0];
  }
}

TEST_F(SimpleTest, VersionFloorsFromTags) {
  c.s.serverVersion = 0;
  run("SELECT 1", cat({complete("SELECT 5"), ready()}));
  EXPECT_EQ(c.s.serverVersion, 9000u);
  c.s.serverVersion = 100;
  run("COPY t TO STDOUT", cat({complete("COPY 1"), ready()}));
  EXPECT_EQ(c.s.serverVersion, 8200u);
}

TEST_F(SimpleTest, ErrorsAndWarnings) {
  auto ev = run("SELECT * FROM nope", cat({error("ERROR", "42P01"), ready()}));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Error(), "42P01");
  EXPECT_EQ(ev[0]->Text(), "SELECT * FROM nope");
  EXPECT_EQ(ev[0]->Duration(), milliseconds(5));

  ev = run("x", cat({error("ERROR", " 42P01 "), error("FATAL", "57P01"), ready()}));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Error(), "42P01_57P01");

  // A server warning arrives as a notice; the severity is read from V, not the localised S.
  ev = run("SELECT f()", cat({notice("WARNING"), msg('N', fields({{'S', "WARNUNG"}, {'V', "WARNING"}, {'M', "x"}})),
                              notice("NOTICE"), complete("SELECT 1"), ready()}));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Warnings(), 2u);

  ev = run("SELECT 1", cat({msg('E', fields({{'S', "FEHLER"}, {'V', "ERROR"}, {'C', "22012"}})), ready()}));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Error(), "22012");
}

TEST_F(SimpleTest, ErrorWithoutSeveritySendsAtOnce) {
  c.request(T(100), query("SELECT 1"));
  c.response(T(105), msg('E', fields({{'C', "XX000"}, {'M', "m"}})));
  auto ev = c.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Error(), "");
  EXPECT_EQ(ev[0]->Duration(), nanoseconds(1000));
}

TEST_F(SimpleTest, SyntaxErrorIsMalformedQuery) {
  auto ev = run("SELEC 1", cat({error("ERROR", "42601"), ready()}));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->QueryID(), malformedQueryID());
  EXPECT_EQ(ev[0]->Digest(), "malformed query");
  EXPECT_EQ(ev[0]->Verb(), "unknown");
  EXPECT_EQ(ev[0]->Text(), "SELEC 1");
  ev = run("SELEC 1; SELEC 2", cat({error("ERROR", "42601"), error("ERROR", "42601"), ready()}));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_NE(ev[0]->QueryID(), malformedQueryID());
}

TEST_F(SimpleTest, EmptyQueryIsSentAtReadyForQuery) {
  auto ev = run("", cat({emptyQuery(), ready()}));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0]->TextIsEmpty());
}

TEST_F(SimpleTest, SqlPrepareExecuteDeallocate) {
  auto ev = run("PREPARE p AS SELECT 1", cat({complete("PREPARE"), ready()}));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Action(), "prepare");
  const uint64_t id = ev[0]->QueryID();
  const std::string digest = ev[0]->Digest();

  ev = run("/* x */ EXECUTE  p", cat({dataRow({"1"}), complete("SELECT 1"), ready()}));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Action(), "execute");
  EXPECT_EQ(ev[0]->QueryID(), id);
  EXPECT_EQ(ev[0]->Digest(), digest);
  EXPECT_EQ(ev[0]->Verb(), "select");

  ev = run("DEALLOCATE p", cat({complete("DEALLOCATE"), ready()}));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Action(), "close");
  EXPECT_EQ(ev[0]->QueryID(), id);
  EXPECT_EQ(c.s.prepStmts.getStmt("p"), nullptr);

  run("PREPARE a AS SELECT 1", cat({complete("PREPARE"), ready()}));
  run("PREPARE b AS SELECT 2", cat({complete("PREPARE"), ready()}));
  ev = run("DEALLOCATE ALL", cat({complete("DEALLOCATE ALL"), ready()}));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Action(), "close");
  EXPECT_EQ(c.s.prepStmts.statementCount(), 0u);

  // A quoted name is not followed: the execution keeps its own digest.
  ev = run("EXECUTE \"P\"", cat({complete("SELECT 1"), ready()}));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_NE(ev[0]->QueryID(), id);
}

TEST_F(SimpleTest, FunctionCall) {
  c.request(T(100), functionCall(1234));
  c.response(T(103), cat({msg('V', Bytes{0, 0, 0, 1, '7'}), ready()}));
  auto ev = c.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Digest(), "function oid 1234");
  EXPECT_EQ(ev[0]->Verb(), "function");
  EXPECT_EQ(ev[0]->Action(), "query");
  EXPECT_EQ(ev[0]->QueryID(), core::ident::IDFromString("function oid 1234"));
}

TEST_F(SimpleTest, NotificationIsSentAtOnce) {
  c.request(T(100), query("SELECT pg_sleep(1)"));
  c.response(T(150), notification(77, "jobs", "payload"));
  auto ev = c.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Action(), "execute");
  EXPECT_EQ(ev[0]->AffectedRows(), 1u);
  EXPECT_TRUE(ev[0]->IsCursorOp());
  EXPECT_TRUE(ev[0]->TextIsEmpty());
  EXPECT_EQ(ev[0]->Duration(), milliseconds(50));
  EXPECT_EQ(c.s.pending.size(), 1u) << "the waiting query stays";
}

TEST_F(SimpleTest, SensitiveTextWithheld) {
  auto ev = run("CREATE USER bob PASSWORD 'secret'", cat({complete("CREATE ROLE"), ready()}));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0]->TextIsEmpty());
  EXPECT_EQ(ev[0]->TextEmptyReason(), "sensitive-data");
  ev = run("ALTER ROLE bob PASSWORD 'secret'", cat({complete("ALTER ROLE"), ready()}));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->TextEmptyReason(), "sensitive-data");

  DecoderSettings off;
  off.captureQueryText = false;
  c.s.setDecoder(NewDecoder(off));
  ev = run("CREATE USER bob PASSWORD 'secret'", cat({complete("CREATE ROLE"), ready()}));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->TextEmptyReason(), "sampling-disabled");
}

// Well-formed row descriptions, whatever their names, leave the query to complete with its rows.
TEST_F(SimpleTest, RowDescriptionsOfAnyShapeDecode) {
  const Bytes shapes[] = {
      rowDesc({}),
      rowDesc({""}),
      rowDesc({"a", "b"}),
      rowDesc({"", "x", "a_rather_longer_column_name_than_most"}),
      rowDesc({std::string_view("a\xff\x01", 3), "", ""}),
      rowDesc(std::vector<std::string_view>(1664, "?column?")),  // the widest result a server sends
  };
  for (size_t i = 0; i < std::size(shapes); ++i) {
    SCOPED_TRACE(i);
    const Bytes& t = shapes[i];
    auto ev = run("SELECT 1", cat({t, dataRow({"1"}), complete("SELECT 1"), ready()}));
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]->AffectedRows(), 1u);
    EXPECT_NE(c.s.state, ST_CORRUPTED);
  }
}

// A field name's end is found wherever it lies: names of every length up to past the short ones,
// made of bytes that look like a zero to a careless word test (0x01, 0x80, 0xff), with attribute
// bytes behind the NUL that are zero or not, one field or two, and a NUL that lies one byte too
// late (in the attributes) or attributes one byte short.
TEST_F(SimpleTest, RowDescriptionNameEndsAtAnyLength) {
  const auto name = [](size_t n) {
    static constexpr uint8_t kLookalikes[] = {0x01, 0x80, 0xff, 'a', 0x7f, 0x81};
    Bytes b;
    for (size_t i = 0; i < n; ++i) b.push_back(kLookalikes[i % std::size(kLookalikes)]);
    return b;
  };
  // The field count, a well-formed field before the one named, whether its name has its NUL, its
  // attribute bytes (count and value) and a well-formed field behind it.
  struct Shape {
    std::string name;
    bool corrupts;
    uint16_t fields;
    bool fieldBefore;
    bool nameEnded;
    size_t attributes;
    uint8_t attributeByte;
    bool fieldBehind;
  } shapes[] = {
      {"zeroAttributes", false, 1, false, true, 18, 0, false},
      {"setAttributes", false, 1, false, true, 18, 0xff, false},
      {"secondFieldBehind", false, 2, false, true, 18, 0x01, true},
      {"nulInAttributes", true, 1, false, false, 18, 0, false},
      {"attributesShort", true, 1, false, true, 17, 0xff, false},
      {"firstNulInAttributesOfTwo", true, 2, false, false, 18, 0, false},
      {"secondNameUnended", true, 2, true, false, 18, 0, false},
  };
  const auto body = [&](const Shape& k, size_t len) {
    Bytes b;
    put16(b, k.fields);
    if (k.fieldBefore) {
      putStr(b, "a");
      b.resize(b.size() + 18, 0);
    }
    const Bytes n = name(len);
    b.insert(b.end(), n.begin(), n.end());
    if (k.nameEnded) b.push_back(0);
    b.resize(b.size() + k.attributes, k.attributeByte);
    if (k.fieldBehind) {
      putStr(b, "b");
      b.resize(b.size() + 18, 0);
    }
    return b;
  };
  for (const auto& k : shapes) {
    for (size_t len = 0; len <= 140; ++len) {
      SCOPED_TRACE(k.name + " name length " + std::to_string(len));
      c.request(T(100), query("SELECT 1"));
      // The description alone in its packet: a read past its end leaves the packet's bytes.
      c.response(T(101), {msg('T', body(k, len)), cat({dataRow({"1"}), complete("SELECT 1"), ready()})});
      EXPECT_EQ(c.s.state == ST_CORRUPTED, k.corrupts);
      c.reset();
      const auto ev = c.events();
      if (!k.corrupts) {
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0]->AffectedRows(), 1u);
      }
    }
  }
}

// Each malformed body ends decoding of the connection until the next reset.
TEST_F(SimpleTest, MalformedBodiesCorrupt) {
  struct Case {
    std::string name;
    bool request;
    Bytes bytes;
  } cases[] = {
      {"queryNoNul", true, msg('Q', str("SELECT 1"))},
      {"queryExtra", true, msg('Q', cat({str("SELECT 1"), Bytes{0, 'x'}}))},
      {"completeNoNul", false, msg('C', str("SELECT 1"))},
      {"completeExtra", false, msg('C', cat({str("SELECT 1"), Bytes{0, 0}}))},
      {"completeNulInside", false, msg('C', str(std::string_view("SELECT\0 12\0", 11)))},
      {"completeNulInsideShort", false, msg('C', str(std::string_view("BEGI\0N\0", 7)))},
      {"completeNulInsideTiny", false, msg('C', str(std::string_view("B\0G\0", 4)))},
      {"rowDescTooMany", false,
       msg('T',
           [] {
             Bytes b;
             put16(b, 1665);  // otherwise well formed: empty names
             b.resize(2 + 19 * 1665);
             return b;
           }())},
      {"rowDescShort", false, msg('T', Bytes{0, 2, 'a', 0})},
      {"rowDescNoNul", false,
       msg('T',
           [] {
             Bytes b;
             put16(b, 1);
             b.resize(22, 'a');
             return b;
           }())},
      {"rowDescLastFieldShort", false,
       msg('T',
           [] {
             Bytes b;
             put16(b, 2);
             putStr(b, "a");
             b.resize(b.size() + 18);
             putStr(b, "a_long_second_column_name");
             b.resize(b.size() + 17);
             return b;
           }())},
      {"rowDescNameRunsIntoAttributes", false,
       msg('T',
           [] {
             Bytes b;
             put16(b, 1);
             b.push_back('a');
             b.resize(b.size() + 18, 0);
             return b;
           }())},
      {"rowDescTrailing", false,
       msg('T',
           [] {
             Bytes b;
             put16(b, 1);
             putStr(b, "a");
             b.resize(b.size() + 18 + 5);
             return b;
           }())},
      {"errorNoTerminator", false, msg('E', str(std::string_view("SERROR\0C42P01\0", 14)))},
      {"errorExtraData", false, msg('E', cat({fields({{'S', "ERROR"}}), Bytes{'x'}}))},
      {"errorFieldNoNul", false, msg('E', str(std::string_view("SERROR\0Cx", 9)))},
      {"notifyNoChannel", false, msg('A', Bytes{0, 0, 0, 1, 0, 'x', 0})},
      {"notifyTrailing", false, msg('A', Bytes{0, 0, 0, 1, 'c', 0, 'x', 0, 0})},
      {"functionResponseWrongHead", false, msg('V', Bytes{0, 0, 0, 0})},
      {"boundTooShort", false, msg('K', Bytes{0, 0, 0, 1})},
      {"readyTooLong", false, msg('Z', Bytes{'I', 'I'})},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    c.request(T(100), query("SELECT 1"));
    if (k.request) {
      c.reset();
      c.request(T(101), k.bytes);
    } else {
      c.response(T(101), k.bytes);
    }
    EXPECT_EQ(c.s.state, ST_CORRUPTED);
    EXPECT_EQ(c.request(T(102), query("SELECT 2")), DecoderConsumed);
    EXPECT_EQ(c.s.state, ST_CORRUPTED) << "nothing is decoded until a reset";
    c.reset();
    EXPECT_EQ(c.s.state, ST_RESET);
    c.events();
  }
}

}  // namespace
}  // namespace zr::agents::proto::pgsql
