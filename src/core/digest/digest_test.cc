/*
 * Exercises Digest end to end: each test fills a text, digests it in place under the fixture's
 * settings s, and compares the digest, verb, tags, comments or truncated flag with what is
 * expected. Most cases go through Check, which runs D on a copy of each input, so one table can
 * list many texts with their own flags. Tests change s between checks (limits, stopwords,
 * prefixes, triggers, regexps, tag delimiters); the Digest overloads used here build a fresh
 * CallSettings from s on every call, so each change holds from the next call on. The last tests
 * run digests on several threads, on very deep nesting and on texts of tens of megabytes.
 */
#include "core/digest/digest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/digest/testing_settings.h"

namespace zr::core::digest {
namespace {

using F = SqlDigestFlags;
// The dialect bits most cases run under; Case and D default to kPg, and a test ORs further flags
// onto it.
constexpr uint32_t kPg = F::pgsql;
// ansi_quotes makes double quotes delimit names, which the rows with quoted identifiers need.
constexpr uint32_t kPgAnsi = F::pgsql | F::ansi_quotes;

// One row of a Check table: the input text, the digest it must give, and the flags to digest it
// under.
struct Case {
  std::string in;
  std::string want;
  uint32_t flags = kPg;
};

class DigestTest : public fixtures::SettingsTest {
 protected:
  // text is taken by reference because Digest rewrites it in place and the result's digest view
  // points into it, so the caller's string must outlive every use of that view.
  DigestResult Run(std::string& text, uint32_t flags) { return Digest(s, text, flags); }
  // text is a by-value copy whose buffer dies at return, so the digest view is copied into a
  // std::string first; the copy also leaves the caller's input untouched.
  std::string D(std::string text, uint32_t flags = kPg) { return std::string(Digest(s, text, flags).digest); }
  void Check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      // One table holds many rows, so on a failure the trace names the input and its flags.
      SCOPED_TRACE("[" + c.in + "] flags " + std::to_string(c.flags));
      EXPECT_EQ(D(c.in, c.flags), c.want);
    }
  }
};

TEST_F(DigestTest, Tokens) {
  // With these prefixes set, a word that starts with one of them, in any case, keeps the prefix
  // lower-cased and loses the rest to "?" (TMP_Orders_2019 gives tmp_?), while a bare "tmp_" stays
  // as written.
  s.SetCollapsibleIdPrefix({"temp_", "tmp_"});
  Check({
      {"SELECT * FROM users WHERE id = 42", "select * from users where id=?"},
      {"UPDATE t SET a = 'x', b = 2 WHERE id IN (1, 2, 3)", "update t set a=?, b=? where id in (?)"},
      {"SELECT $1::int, E'abc', $$x$$", "select $?::int, ?, ?"},
      {"SELECT $1::int, E'abc', $$x$$", "select ?::int, ?, ?", kPg | F::fold_dollar_params},
      {"select  a ,b", "select a ,b"},
      {"SELECT a -- note\nFROM t", "select a from t"},
      {"SELECT a-- note\nFROM t", "select a from t"},
      {"SELECT a--x\nFROM t", "select a from t"},
      {"SELECT a--x\n", "select a"},
      {"SELECT (a--x\n)", "select (a)"},
      {"SELECT a/* x */FROM t", "select a from t"},
      {"SELECT a/* x */ FROM t", "select a from t"},
      {"ALTER/**/ROLE victim PASSWORD 'x'", "alter role victim password ?"},
      {"ALTER ROLE victim/*x*/PASSWORD 'x'", "alter role victim password ?"},
      {"SELECT (a/* x */)", "select (a)"},
      {"SELECT a/* x /* y */ z */FROM t", "select a from t"},
      {"select 'it''s'", "select ?"},
      {"select 'a' 'b'", "select ?"},
      {"select 1;", "select ?"},
      {"", ""},
      {"   \t ", ""},
      {"select tmp_12345, col_deadbeef7 from t9", "select tmp_?, col_? from t?"},
      // A '$' inside a name, within a vector's reach of its start and past it.
      {"SELECT a$b, Ab$ FROM t$x WHERE pg$catalog.x$ = 1 AND abcdefghijklmno$p = abcdefghijklmnopq$r",
       "select a$b, ab$ from t$x where pg$catalog.x$=? and abcdefghijklmno$p=abcdefghijklmnopq$r"},
      {"select TMP_Orders_2019, tmp_ from temp_x", "select tmp_?, tmp_ from temp_?"},
      {"a != b and c := 1 and d :: int", "a!=b and c:=? and d :: int"},
      {"x <> 1 and y >= 2", "x<>? and y>=?"},
      {"a . b", "a.b"},
      {"x.5, t. y", "x.?, t.y"},
      {"f ( a )", "f (a)"},
      {"select a - 1, x=-1, f(-1), 1 -2, -1, 1 - -1", "select a - ?, x=?, f(?), ? -?, ?, ? - ?"},
      // A sign stays after a name, "_" or "?" (or "? "), and goes elsewhere; one before "-" or "."
      // takes the general steps.
      {"select a + -1, b+1, c -.5, d+-2, e - +3, x_ -4, ? -5, f(? -6), g- 7, h -+1, +",
       "select a + ?, b+?, c ?, d+?, e - ?, x_ ?, ? -?, f(? -?), g- ?, h -?, +"},
      {"select col1, user_0a1b2c3d, cafe1, a1b2, id1, t1_2", "select col?, user_?, ?, ?, id?, t?_?"},
      {"select cafe1, a1b2", "select cafe?, a?b?", kPg | F::spare_hex},
      {"select 1abc, 0x1F, 0X1F, 1e5, .5, 1.5e-3", "select ?, ?, ?x?, ?, ?, ?"},
      {"select _abc, _cafe1", "select _abc, _?"},
      {"select TRUE, false, NULL, construe", "select ?, ?, null, cons?"},
      {"where a = NULL or b IS NULL or c IS NOT NULL or d = /**/ null",
       "where a=? or b is null or c is not null or d= ?"},
      {"select null", "select ?", kPg | F::null_as_literal},
      {"START_REPLICATION 0/16B3748", "start_replication ?"},
      {"START_REPLICATION SLOT s LOGICAL 0/0", "start_replication slot s logical ?/?"},
      {"START_REPLICATION", "start_replication"},
  });
}

TEST_F(DigestTest, PostgresLiterals) {
  // These rows run under pgsql alone unless they say otherwise; the kPgAnsi rows treat
  // double-quoted text as names, whose digits still collapse ("Col1" gives "col?").
  Check({
      {"select B'101', X'1F', b'0', x'ff'", "select ?, ?, ?, ?"},
      {"select E'a\\'b' , c", "select ? , c"},
      {"select e'it''s'", "select ?"},
      // Standard strings take no backslash escapes: the literal ends at the second quote.
      {"select 'a\\' , b", "select ? , b"},
      {"select x'1f\\' , b", "select ? , b"},
      {"x like 'a!%' escape '\\' and y = 'b'", "x like ? escape ? and y=?"},
      {"select $tag$ it's $x$ $tag$ from t", "select ? from t"},
      {"select $$a$$, $1, $2", "select ?, $?, $?"},
      {"select $a$ never closed", "select ?"},
      {"select $", "select ?"},
      {"select 'abc", "select ?"},
      // A literal ends at its closing quote but where a quote follows, at once or after blanks,
      // the closing quote at or past the sixteenth byte after the opening one.
      {"select 'a' , 'it''s' ,'b' 'c', 'd'\n'e', 'f'  'g', 'h'  x from t", "select ? , ? ,?, ?, ?, ? x from t"},
      {"select '" + std::string(15, 'x') + "'||'" + std::string(16, 'y') + "' , '" + std::string(17, 'z') + "'' ' x",
       "select ?||? , ? x"},
      {"select 'a' 'b'", "select ?"},
      {"select /* a /* b */ c */ 1", "select ?"},
      {"select 1 --x\n+ 2", "select ? + ?"},
      {"select 1 --", "select ?"},
      {"select 1 /*", "select ?"},
      {"select 1 /* open", "select ?"},
      {"select \"it's\" from t where a = 'x'", "select \"it's\" from t where a=?", kPgAnsi},
      {"SELECT \"Col1\", \"My Table\".\"A_b\" FROM \"S\".\"T\"",
       "select \"col?\", \"my table\".\"a_b\" from \"s\".\"t\"", kPgAnsi},
      // A name goes on where a quote follows its closing one, at once or after blanks.
      {"select \"a\"\"b\", \"c\" \"d\", \"e\"\n\"f\", \"g\"  \"h\", \"i\" x, \"j\"  y, \"" + std::string(16, 'K') +
           "\".\"" + std::string(17, 'L') + "\"\" \" from t",
       "select \"a\"\"b\", \"c\" \"d\", \"e\"\n\"f\", \"g\"  \"h\", \"i\" x, \"j\" y, \"" + std::string(16, 'k') +
           "\".\"" + std::string(17, 'l') + "\"\" \" from t",
       kPgAnsi},
  });
}

TEST_F(DigestTest, OtherDialects) {
  // Each row picks its own dialect: under mysql a backslash escapes a quote, "#" starts a comment
  // and a double-quoted text is a literal unless ansi_quotes is set; with flags 0, "--" followed
  // directly by text is kept while "-- " starts a comment.
  Check({
      {"select 'a\\'b', \"c\", `T1`, N'x', _utf8 'y' # c\n from t", "select ?, ?, `t?`, ?, ? from t", F::mysql},
      {"select \"c\" from t", "select \"c\" from t", F::mysql | F::ansi_quotes},
      {"/*!40101 SET NAMES utf8 */ select 1", "/*!? set names utf? */ select ?", F::mysql},
      {"select [My Col1] --x\n from t", "select [my col?] from t", F::mssql},
      {"select a --x\n from t", "select a --x from t", 0},
      {"select a -- x\n from t", "select a from t", 0},
  });
}

TEST_F(DigestTest, Verbs) {
  // The verb is the digest's first word, lower-cased: an opening parenthesis or a leading comment
  // is passed over, only the first statement counts, and a digest that starts with a literal such
  // as "? + ?" gives none.
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT 1", "select"},
      {"(SELECT 1)", "select"},
      {"begin; select 1", "begin"},
      {"", ""},
      {"/* a=1 */ INSERT INTO t VALUES (1)", "insert"},
      {"1 + 1", ""},
  };
  // The structured binding copies each pair, because Run takes a non-const reference and
  // overwrites the text it is given.
  for (auto [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Run(in, kPg).verb, want);
  }
}

// A short verb goes into the result as one eight-byte word read from the digest: verbs of every
// length, the text ending at the verb, right after it or well after it, each in a buffer exactly
// as long as the text.
TEST_F(DigestTest, VerbsOfEveryLength) {
  // Twenty letters give verbs of 1 to 20 bytes, which cross every length class the verb copy
  // handles: one eight-byte word, two overlapping copies of 2, 4 or 8 bytes, and a plain assign
  // past 15 bytes.
  const std::string letters = "abcdefghijklmnopqrst";
  for (size_t n = 1; n <= letters.size(); ++n) {
    const std::string verb = letters.substr(0, n);
    std::string upper = verb;
    // The upper-case forms check that the verb comes from the lower-cased digest rather than from
    // the raw text.
    for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
    // For n = 3, "abc xyzwvuts" has a 12-byte digest, so the verb is loaded as one eight-byte word
    // and cut to three bytes, while "abc" alone is too short for that load and takes the other
    // path.
    const std::string texts[] = {verb,        verb + " x", verb + " xyzw", verb + " xyzwvuts",        "(" + verb + ")",
                                 "  " + verb, verb + ";",  upper + " x",   "(" + upper + " xyzwvuts)"};
    for (const std::string& text : texts) {
      SCOPED_TRACE("[" + text + "]");
      // A vector holds exactly the text's bytes, with no terminator or spare capacity behind them,
      // so any load past the end falls outside the allocation.
      std::vector<char> buf(text.begin(), text.end());
      const DigestResult r = Digest(s, std::span<char>(buf), kPg);
      EXPECT_EQ(r.verb, verb);
      // strlen equal to size shows the string ends right after the verb: of the eight bytes copied
      // in, only the verb's count is kept, and the terminator follows it.
      EXPECT_EQ(std::strlen(r.verb.c_str()), r.verb.size());
    }
  }
}

TEST_F(DigestTest, Tags) {
  // Three tags survive: uuid's is dropped by the deny list set below, "x=" with no value yields
  // none, names are lower-cased, and the trailing comma of "billing," ends up as "_".
  std::string text = "/* app=billing, [User=Jane.Doe] x=  y=1 */ SELECT 1 /* uuid=5 */";
  s.tagLists->SetDenylisted({"uuid"});
  DigestResult r = Run(text, kPg);
  EXPECT_EQ(r.digest, "select ?");
  EXPECT_EQ(r.tags, (std::vector<Tag>{{"app", "billing_"}, {"user", "jane_doe"}, {"y", "1"}}));

  std::string other = "select /* a:1;b:2 */ 1";
  // A first delimiter of exactly two bytes replaces the settings' tagDelimiters for this one call
  // only: ":" separates name from value and ";" one pair from the next.
  const std::string_view delims[] = {":;"};
  r = Digest(s, other, kPg, delims);
  EXPECT_EQ(r.tags, (std::vector<Tag>{{"a", "1"}, {"b", "2"}}));

  // Tags inside an IN list that collapses to "?" and inside a subquery are still collected, in
  // text order.
  std::string inList = "x in (/* k=v */ 1, 2) and y in (select 1 /* s=1 */)";
  r = Run(inList, kPg);
  EXPECT_EQ(r.digest, "x in (?) and y in (select ?)");
  EXPECT_EQ(r.tags, (std::vector<Tag>{{"k", "v"}, {"s", "1"}}));

  // s.tagDelimiters changes for the rest of this test; since this Digest overload builds its
  // CallSettings anew, the very next call already sees it.
  delimitersFlag option;
  ASSERT_TRUE(option.Set(":"));
  s.tagDelimiters = option.Value();
  std::string third = "select /* a:1 b:2 */ 1";
  // "abc" is three bytes long, so it is ignored and the ":" set just above applies instead.
  const std::string_view notTwo[] = {"abc"};
  r = Digest(s, third, kPg, notTwo);
  EXPECT_EQ(r.tags, (std::vector<Tag>{{"a", "1"}, {"b", "2"}}));
}

TEST_F(DigestTest, Comments) {
  std::string text = "select /* x */ 1 /* y */";
  DigestResult r = Run(text, kPg | F::keep_comments);
  EXPECT_EQ(r.digest, "select ?");
  EXPECT_EQ(r.comments, "/*  x  y */");
  std::string none = "select 1";
  EXPECT_EQ(Run(none, kPg | F::keep_comments).comments, "");
}

TEST_F(DigestTest, Lists) {
  // Literal runs shrink to one "?", names inside a list are kept, later INSERT value groups are
  // dropped, and a list the text ends inside, such as "x in (1, 2", keeps its open shape "(?".
  Check({
      {"id IN (1, 2, 3)", "id in (?)"},
      {"x in('a','b')", "x in(?)"},
      {"x in (a, b)", "x in (a,b)"},
      {"x in (1, a)", "x in (a)"},
      {"x in (a, 1)", "x in (a,)"},
      {"x in (1 , a, 2)", "x in (a,)"},
      {"x in (1.5, 2e3, 0x1F, 12abc, 7)", "x in (?, ?)"},
      {"x in (1, 2", "x in (?"},
      {"x in (,)", "x in (?)"},
      {"x in ()", "x in ()"},
      {"x in ($1, $2)", "x in (?)"},
      {"x in (($1), ( $2 ))", "x in (?)"},
      {"x in (NULL, 1)", "x in (?)"},
      {"x in (user_42, Order1234)", "x in (user?,order?)"},
      {"x in (abc123, y)", "x in (,y)"},
      {"x in (E'a\\'b', 'c')", "x in (?)"},
      {"x in (select id from t where x = 5)", "x in (select id from t where x=?)"},
      {"x in (1, (select 1))", "x in (?(select ?))"},
      {"x in (\"A1\", 2)", "x in (\"a?\")", kPgAnsi},
      {"x in (a+1, -b)", "x in (a-b)"},
      {"where (a, b) in ((1, 2), (3, 4), (5, 6), (7, 8))", "where (a, b) in ((?, ?), (?, ?))"},
      {"insert into t VALUES (1, 'a'), (2, 'b')", "insert into t values (?)"},
      {"insert into t values (1),(2) ON CONFLICT DO NOTHING", "insert into t values (?) on conflict do nothing"},
      {"insert into t values ()", "insert into t values ()"},
      {"insert into t values (E'a\\')', 1), (2, 'x')", "insert into t values (?)"},
      {"insert into t values (1, /* c=1 */ 2) returning id", "insert into t values (?) returning id"},
      {"insert into t value(1), (2) , (3)", "insert into t value(?)"},
      // After a blank, the word before it tells a list from a plain group.
      {"insert into t value (1), (2)", "insert into t value (?)"},
      {"select 1 order by field (x, 'a')", "select ? order by field (?)"},
      {"x in  (1, 2) and x fin (1, 2)", "x in (?) and x fin (?, ?)"},
      {"select count (1, 2), s (1)", "select count (?, ?), s (?)"},
      {"select 1 ORDER BY FIELD(x, 'a', 'b')", "select ? order by field(?)"},
      {"FIELD(x, 1)", "field(x, ?)"},
      {"VALUES (1, 'a'), (2, 'b')", "values (?, ?), (?, ?)"},
      {"SELECT ARRAY[1,2,3]", "select array[?]"},
      {"select array[[1,2],[3,4]]", "select array[?]"},
      {"select array['a','b']", "select array[]"},
      {"select array []", "select array []"},
      {"select array['a]', 'secret']", "select array[]"},
      {"select array['1']", "select array[?]"},
      {"ARRAY[1]", "array[?]"},
      {"select array[1", "select array[?"},
      {"select (select max(x) from y where k = 2) from z", "select (select max(x) from y where k=?) from z"},
      {"WHERE EXISTS (SELECT 1 FROM u)", "where exists (select ? from u)"},
      {"select (select 1", "select (select ?"},
      {"select (select 1; select 2) from t", "select (select ?; select ?) from t"},
      {"select ((a)), ((a))", "select ((a)), ((a))"},
      {"f((1),(1),(1))", "f((?),(?))"},
  });
}

TEST_F(DigestTest, Clauses) {
  // Each constant adds one clause flag to kPg; every row below pairs a text with the flag it
  // exercises.
  const uint32_t cols = kPg | F::strip_select_columns;
  const uint32_t upd = kPg | F::strip_update_columns;
  const uint32_t ins = kPg | F::strip_insert_columns;
  const uint32_t where = kPg | F::strip_where_always;
  const uint32_t tables = kPg | F::strip_select_tables_always;
  const uint32_t cases = kPg | F::strip_case_always;
  // Under cols a two-name list stays while a four-name one collapses to "<columns>", and a select
  // after WITH keeps its columns as written.
  Check({
      {"SELECT id, name, email FROM users WHERE id = 1", "select <columns> from users where id=?", cols},
      {"select a, b from t", "select a, b from t", cols},
      {"select a, b, c, d from t", "select <columns> from t", cols},
      {"select 1", "select", cols},
      {"select now(), current_user", "select <columns>", cols},
      {"WITH x AS (SELECT 1) SELECT a, b, c, d FROM x", "with x as (select ?) select a, b, c, d from x", cols},
      {"explain select a, b, c, d from t", "explain select <columns> from t", cols},
      {"select count(*), max(a) from t", "select <columns> from t", cols},
      {"select a, b, c, d from t union select e, f, g, h from u",
       "select <columns> from t union select e, f, g, h from u", cols},
      {"select (a in (select b from c)), d, e, f from t", "select <columns> from t", cols},
      {"UPDATE users SET name = 'x', email = 'y' WHERE id = 3", "update users set <columns> where id=?", upd},
      {"update t set a = 1, b = 2, c = 3", "update t set <columns>", upd},
      {"update t set a = 1 where id = 2", "update t set a=? where id=?", upd},
      {"INSERT INTO t SET a = 1, b = 2", "insert into t set <columns>", ins},
      {"INSERT INTO t (a, b) VALUES (1, 2)", "insert into t (...)", ins},
      {"INSERT INTO t VALUES (1, 2)", "insert into t values (...)", ins},
      {"insert into t select * from u where (a = 1)", "insert into t select * from u where (...)", ins},
      // The collapsed list keeps its closed shape even where "...)" is longer than the text left.
      {"insert into t select * from u where (a)", "insert into t select * from u where (...)", ins},
      {"INSERT INTO t SELECT a FROM s WHERE b IN (1)", "insert into t select a from s where b in (...)", ins},
      {"insert into t select f(", "insert into t select f(...)", ins},
      {"select 1; insert into t select a from s where b in (1)",
       "select ?; insert into t select a from s where b in (...)", ins},
      {"SELECT * FROM t WHERE a = 1 AND b = 2 AND c = 3 ORDER BY d", "select * from t where <conditions> order by d",
       where},
      {"DELETE FROM t WHERE a = 1 AND b = 2", "delete from t where <conditions>", where},
      {"select * from t where a = 1 order by b", "select * from t where a=? order by b", where},
      {"select * from t where a = 1 and b = 2 for update", "select * from t where a=? and b=? for update", where},
      {"select * from t where a = 1 and b = 2 and c = 3 for update", "select * from t where <conditions> for update",
       where},
      {"SELECT * FROM orders o JOIN customers c ON o.cid = c.id JOIN addresses a ON a.id = c.aid WHERE o.id = 1",
       "select * from <tables: addresses, customers, orders> where o.id=?", tables},
      {"select * from t where x = 1", "select * from t where x=?", tables},
      {"select * from orders o, customers c where o.id = c.oid", "select * from <tables: orders> where o.id=c.oid",
       tables},
      {"select * from public.users u, public.orders o where a = 1", "select * from <tables: public> where a=?", tables},
      {"select * from tttttttttt a join tttttttttt b on a.x = b.x", "select * from <tables: tttttttttt, tttttttttt>",
       tables},
      {"select * from (select a from b) x join cccccccccc y on x.a = y.a where 1 = 1",
       "select * from <tables: cccccccccc, ...> where ?=?", tables},
      {"select * from \"Big Table\" b join \"Other\" o on b.id = o.id where 1 = 1",
       "select * from <tables: \"big table\", \"other\"> where ?=?", tables | F::ansi_quotes},
      {"SELECT * FROM orders o JOIN customers c ON o.cid = c.id JOIN addresses a ON a.id = c.aid WHERE o.id = 1 and b "
       "= 2 "
       "and ccc = 3",
       "select * from <tables: addresses, customers, orders> where <conditions>", tables | F::strip_where_always},
      {"SELECT CASE WHEN a = 1 THEN 'x' ELSE 'y' END FROM t", "select case~end from t", cases},
      {"select case when a then case when b then 1 end else 2 end from t", "select case~end from t", cases},
      {"SELECT CASE WHEN (a, b) IN ((1, 2)) THEN 1 END FROM t", "select case~", cases},
      {"SELECT CASE WHEN a = 1 THEN 'x' END FROM t", "select case when a=? then ? end from t",
       cases | F::strip_where_always},
  });
}

TEST_F(DigestTest, OnTruncate) {
  // With a 40-byte limit only the first 40 bytes are digested, plus up to 63 more to finish a word
  // crossing it; the ontruncate flags act only on texts longer than that, so the 24-byte select
  // keeps its columns.
  s.maxQueryLength = 40;
  const std::string longSelect = "select a, b, c, d from t where x = 1 and y = 2 and z = 3";
  Check({
      {longSelect, "select <columns> from t where x=? and", kPg | F::strip_select_columns_ontruncate},
      {"select a, b, c, d from t", "select a, b, c, d from t", kPg | F::strip_select_columns_ontruncate},
      {longSelect, "select a, b, c, d from t where x=? and", kPg | F::strip_where_ontruncate},
      {"update t set a = 1, b = 2, c = 3 where x = 1 and y = 2", "update t set <columns> where x",
       kPg | F::strip_update_columns_ontruncate},
      {"select * from aaaa a, bbbb b, cccc c, dddd d, eeee e", "select * from <tables: aaaa>",
       kPg | F::strip_select_tables_ontruncate},
  });
  // At 50 bytes the same select reaches further into its where clause, and strip_where_ontruncate
  // then collapses it, which 40 bytes did not.
  s.maxQueryLength = 50;
  Check({{longSelect, "select a, b, c, d from t where <conditions>", kPg | F::strip_where_ontruncate}});
  s.maxQueryLength = 20;
  // Even under strip_case_always, cutting this text at 20 bytes leaves the CASE unclosed: the
  // digest ends in "case~" and truncated is set.
  std::string text = "SELECT CASE WHEN a = 1 THEN 'x' ELSE 'y' END FROM t";
  const DigestResult r = Run(text, kPg | F::strip_case_always);
  EXPECT_EQ(r.digest, "select case~");
  EXPECT_TRUE(r.truncated);
}

TEST_F(DigestTest, LengthLimit) {
  // The loop below grows the text past 3000 bytes of "column_name, ", well over this 2048-byte
  // limit.
  s.maxQueryLength = 2048;
  std::string text = "select ";
  while (text.size() < 3000) text += "column_name, ";
  DigestResult r = Run(text, kPg);
  EXPECT_TRUE(r.truncated);
  EXPECT_LE(r.digest.size(), 2048u);
  // The word that would cross the limit is removed with the byte before it.
  EXPECT_TRUE(r.digest.ends_with("column_name,")) << r.digest.substr(r.digest.size() - 20);
  EXPECT_EQ(r.verb, "select");

  std::string exact = "select 1";
  // A text exactly as long as the limit is not truncated: only a length above maxQueryLength moves
  // the end.
  s.maxQueryLength = static_cast<int64_t>(exact.size());
  EXPECT_FALSE(Run(exact, kPg).truncated);
  // A zero limit makes the frame's end 0, so statements returns an empty result before any pass
  // runs: the digest is empty and truncated stays false.
  s.maxQueryLength = 0;
  std::string any = "select 1";
  r = Run(any, kPg);
  EXPECT_EQ(r.digest, "");
  EXPECT_FALSE(r.truncated);
  s.maxQueryLength = 3;
  std::string unlimited = "select 1";
  // no_length_limits ignores maxQueryLength, so even a 3-byte limit leaves the whole statement
  // digested.
  r = Run(unlimited, kPg | F::no_length_limits);
  EXPECT_EQ(r.digest, "select ?");
  EXPECT_FALSE(r.truncated);

  s.maxQueryLength = kDefaultMaxQueryLength;
  // maxDigestLength cuts the finished digest: "select ?" is 8 bytes, cut to 5 it gives "selec" and
  // sets truncated; no_length_limits skips this cut as well.
  s.maxDigestLength = 5;
  std::string cut = "select 1";
  r = Run(cut, kPg);
  EXPECT_EQ(r.digest, "selec");
  EXPECT_TRUE(r.truncated);
  std::string uncut = "select 1";
  EXPECT_EQ(Run(uncut, kPg | F::no_length_limits).digest, "select ?");
}

TEST_F(DigestTest, ValuesCutByLimit) {
  // 23 bytes end the text just after "(1", so the values list is cut while open: its digest keeps
  // "(?" without a ")" and truncated is set.
  s.maxQueryLength = 23;
  std::string text = "insert into t values (1, 2, 3)";
  const DigestResult r = Run(text, kPg);
  EXPECT_EQ(r.digest, "insert into t values (?");
  EXPECT_TRUE(r.truncated);
}

TEST_F(DigestTest, InsertReturnReportsNoTruncation) {
  // strip_insert_columns collapses the column list and ends the pass there; the InsertReturn
  // branch of Pass::Finish never sets truncated, so none is reported though the text runs past 30
  // bytes.
  s.maxQueryLength = 30;
  std::string text = "insert into t (a, b) values (1, 2), (3, 4), (5, 6)";
  const DigestResult r = Run(text, kPg | F::strip_insert_columns);
  EXPECT_EQ(r.digest, "insert into t (...)");
  EXPECT_EQ(r.verb, "insert");
  EXPECT_FALSE(r.truncated);
}

TEST_F(DigestTest, Stopwords) {
  // The digest ends right after the earliest stopword, searched for across every statement: in
  // "select 1; select a from t" the cut falls inside the second one.
  s.SetStopwords({"from"});
  Check({
      {"select a from t where b = 1", "select a from"},
      {"select a from t; select b from u", "select a from"},
      {"select 1; select a from t", "select ?; select a from"},
      {"select 1", "select ?"},
  });
  // Stopwords are matched against the lower-cased digest exactly as given, so an upper-case "FROM"
  // is never found there.
  s.SetStopwords({"FROM"});
  Check({{"select a from t", "select a from t"}});
  // Both stopwords occur, but "select" occurs first, at the digest's start, so the cut leaves just
  // "select" though "x" is listed first.
  s.SetStopwords({"x", "select"});
  Check({{"select 1; x", "select"}});
  // An empty stopword matches at the very start and cuts the digest to nothing.
  s.SetStopwords({""});
  Check({{"select 1; select 2", ""}});
}

TEST_F(DigestTest, Prefixes) {
  // The prefixes apply to bare and quoted names alike, in any case, and a name that is only the
  // prefix keeps it unchanged.
  s.SetCollapsibleIdPrefix({"temp_", "tmp_"});
  Check({
      {"select * from TEMP_Sess_99 join tmp_", "select * from temp_? join tmp_"},
      {"select \"TMP_a1b2\" from t", "select \"tmp_?\" from t", kPgAnsi},
      // Quoted names longer than a vector, their capitals, dots, digits and hexadecimal runs.
      {"select \"SomeVeryLongTableName_With.Parts\" from t", "select \"someverylongtablename_with.parts\" from t",
       kPgAnsi},
      {"select \"Schema\".\"TMP_Table9x\" from t", "select \"schema\".\"tmp_?\" from t", kPgAnsi},
      {"select \"A.tmp_x1.ABCDEFGHIJKLMNOPQRSTUVWXYZ_ff01\" from t",
       "select \"a.tmp_?.abcdefghijklmnopqrstuvwxyz_?\" from t", kPgAnsi},
  });
  // With an empty prefix the expected digest writes every word of the statement as "?".
  s.SetCollapsibleIdPrefix({""});
  Check({{"select a from t", "? ? ? ?"}});
}

TEST_F(DigestTest, PreservedLiterals) {
  // user_id is kept whole as the expression matches it, while xuser_id2 still has its trailing
  // digit collapsed.
  ASSERT_TRUE(s.SetPreserveLiteralRegexp("[a-z]+_id"));
  Check({{"select user_id, xuser_id2 from t", "select user_id, xuser_id? from t"}});
  // With "*" names keep their digits as well, and only their case is folded.
  ASSERT_TRUE(s.SetPreserveLiteralRegexp("*"));
  Check({
      {"select Col1, \"Ab2\" from T9", "select col1, \"ab2\" from t9", kPgAnsi},
      // Lower-casing writes no byte beyond the name: U+023A lower-cases to three bytes.
      {"select \"\xC8\xBA\xC8\xBA\" from t", "select \"\xE2\xB1\xA5 from t", kPgAnsi},
  });
}

TEST_F(DigestTest, MultiStatement) {
  // Statements after a ";" are digested one after another in the same buffer; a blank run between
  // them shrinks to one blank, and a final ";" with only blanks after it is trimmed away.
  Check({
      {"SELECT 1; SELECT 2", "select ?; select ?"},
      {"select 1;select 2", "select ?;select ?"},
      {"select 1;  select 2", "select ?; select ?"},
      {"select 1; ", "select ?"},
      {"select 1;\n", "select ?"},
      {";;;", ""},
      {"select 1 ; ; select 2 ;", "select ? ; ; select ?"},
      // A last ";" leaves nothing behind, wherever it ends a statement.
      {"select 1 ;", "select ?"},
      {"select 1;;", "select ?"},
      {"select 1;select 2; ", "select ?;select ?"},
      {"select a from (select 1;", "select a from (select ?"},
      {"select a from (select 1 ; ", "select a from (select ?"},
      {"select 1;\t", "select ?", kPg | F::truncate_multi_stmt},
      {"select a, b, c, d from t; select e, f, g, h from u", "select <columns> from t; select <columns> from u",
       kPg | F::strip_select_columns},
      {"select * from t where a = 1 and b = 2 and c = 3; delete from u where x = 1 and y = 2 and z = 3",
       "select * from t where <conditions>; delete from u where <conditions>", kPg | F::strip_where_always},
      {"select * from orders o, customers c where o.id = c.oid; select 1",
       "select * from <tables: orders> where o.id=c.oid; select ?", kPg | F::strip_select_tables_always},
      {"select * from orders o, customers c where o.id = c.oid and b = 2 and c = 3;",
       "select * from <tables: orders> where <conditions>",
       kPg | F::strip_select_tables_always | F::strip_where_always},
      // The "select" the table machine saw in the first statement does not start one in the next.
      {"select 1; delete from aaaa a, bbbb b, cccc c where x = 1",
       "select ?; delete from aaaa a, bbbb b, cccc c where x=?", kPg | F::strip_select_tables_always},
  });
  // Tags are gathered from every statement, including a comment after the last ";" that leaves no
  // digest of its own.
  std::string tagged = "select 1; /* a=1 */ select 2 /* b=2 */; /* c=3 */";
  const DigestResult r = Run(tagged, kPg);
  EXPECT_EQ(r.digest, "select ?; select ?");
  EXPECT_EQ(r.tags, (std::vector<Tag>{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
}

TEST_F(DigestTest, MultiStatementLimitPerStatement) {
  // Each statement gets the whole 20 bytes from its own start, so three short statements pass
  // untouched while a long second one is cut 20 bytes after where it starts.
  s.maxQueryLength = 20;
  struct {
    std::string in, want;
    bool truncated;
  } cases[] = {
      // Every statement has the whole limit from its own start.
      {"select 1; select 2; select 3", "select ?; select ?; select ?", false},
      {"select 1; select abcdefghij, klmnopq, rstuvwxyz", "select ?; select abcdefghij,", true},
      {"select abcdefghij, klmnopq; select 2", "select abcdefghij,", true},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.in);
    const DigestResult r = Run(c.in, kPg);
    EXPECT_EQ(r.digest, c.want);
    EXPECT_EQ(r.truncated, c.truncated);
  }
  // A subquery is limited to the outer pass's end as well.
  s.maxQueryLength = 25;
  std::string sub = "select (select a, b from t where x = 1) from u";
  // From here s names this result; the fixture's settings are no longer reachable by that name in
  // this test.
  const DigestResult s = Run(sub, kPg);
  EXPECT_EQ(s.digest, "select (select a, b from");
  EXPECT_TRUE(s.truncated);
}

TEST_F(DigestTest, TruncateMultiStatement) {
  // truncate_multi_stmt keeps only the first statement and appends ";..." when anything after its
  // ";" would leave a digest; comment tags of the later statements are still collected.
  const uint32_t f = kPg | F::truncate_multi_stmt;
  struct TCase {
    std::string in, want;
    bool truncated;
    std::vector<Tag> tags;
  } cases[] = {
      {"select 1; select 2", "select ?;...", true, {}},
      {"select 1 ; /* a=1 */", "select ?", false, {{"a", "1"}}},
      {"select 1; ; select 2", "select ?;...", true, {}},
      {"select 1; ;", "select ?", false, {}},
      {"select 1; select 2; /* t=3 */ select 3", "select ?;...", true, {{"t", "3"}}},
      {"(select 1; select 2)", "(select ?; select ?)", false, {}},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.in);
    const DigestResult r = Run(c.in, f);
    EXPECT_EQ(r.digest, c.want);
    EXPECT_EQ(r.truncated, c.truncated);
    EXPECT_EQ(r.tags, c.tags);
  }
  // With an 11-byte limit, "select ?" has written 8 bytes when the marker is added, so room is
  // min(4, 11 - 8) = 3 and only ";.." fits.
  s.maxQueryLength = 11;
  std::string small = "select 1; select 2";
  EXPECT_EQ(Run(small, f).digest, "select ?;..");
}

TEST_F(DigestTest, Triggers) {
  // The trigger ORs its flag bits into a statement's flags when its text contains "big_table"; the
  // first two rows show the match ignores case and also finds the text inside a comment.
  s.SetDigestFlagTriggers(0x2A0, {"big_table"});
  Check({
      {"SELECT a, b, c, d -- note\nFROM Big_Table WHERE x = 1", "select <columns> from big_table where x=?"},
      {"SELECT a, b, c, d -- big_table\nFROM t", "select <columns> from t"},
      {"SELECT a, b, c, d FROM small", "select a, b, c, d from small"},
      {"select a, b, c, d from t; select e, f, g, h from big_table",
       "select <columns> from t; select <columns> from big_table"},
      // A later statement is digested with the flags in effect for the one before it.
      {"select a, b, c, d from big_table; select e, f, g, h from t",
       "select <columns> from big_table; select <columns> from t"},
  });
  // The trigger text "FROM   X" still matches "from\n x": neither case nor the length and kind of
  // the blank runs matters.
  s.SetDigestFlagTriggers(0x20, {"FROM   X"});
  Check({{"select a, b, c, d\n\tfrom\n x", "select <columns> from x"}});
}

TEST_F(DigestTest, TriggersChangeOnlyTheFlags) {
  // Texts with quoted mixed-case names, non-ASCII bytes, tabs, several blanks, two statements and
  // an INSERT, each digested three ways below.
  const std::string texts[] = {
      "SELECT a, b, c, d -- note\nFROM Big_Table WHERE x = 1",
      "select \"MixedCase\", b, c, d from \"T\u00e0ble\" where z = 'A  B'",
      "SELECT a,\tb, c, d  FROM   t; select e, f, g, h from big_table",
      "insert into big_table (a, b) values (1, 2)",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    // A trigger whose text never occurs must give the same digest as no trigger at all.
    s.SetDigestFlagTriggers(0x2A0, {"no such text"});
    const std::string missed = D(t, kPg);
    s.SetDigestFlagTriggers(0, {});
    EXPECT_EQ(missed, D(t, kPg));
    // A matching trigger must give the same digest as passing its bits straight in the flags, so
    // it changes nothing of the pass but the flags.
    const std::string withFlags = D(t, kPg | 0x2A0);
    s.SetDigestFlagTriggers(0x2A0, {"big_table", "mixedcase", "insert"});
    EXPECT_EQ(D(t, kPg), withFlags);
  }
}

TEST_F(DigestTest, RegexpGates) {
  // Each regexp gates one collapse: column lists (in SELECT, UPDATE and INSERT) for texts matching
  // "wide", where clauses for "from wide", table lists for "join"; the narrow rows show that
  // without a match nothing collapses.
  ASSERT_TRUE(s.SetColumnStripRegexp("wide"));
  ASSERT_TRUE(s.SetWhereClauseStripRegexp("from wide"));
  ASSERT_TRUE(s.SetTablesStripRegexp("join"));
  Check({
      {"select a, b, c, d from wide", "select <columns> from wide"},
      {"select a, b, c, d from narrow", "select a, b, c, d from narrow"},
      {"update wide set a = 1, b = 2, c = 3 where x = 1", "update wide set <columns> where x=?"},
      {"insert into wide (a, b) values (1, 2)", "insert into wide (...)"},
      {"insert into narrow (a, b) values (1, 2)", "insert into narrow (a, b) values (?)"},
      {"delete from wide where a = 1 and b = 2 and c = 3", "delete from wide where <conditions>"},
      {"select * from aaaa a join bbbb b on a.x = b.x where 1 = 1", "select * from <tables: aaaa, bbbb> where ?=?"},
  });
}

TEST_F(DigestTest, AnsiQuotesOnTheDecoderPath) {
  // Without ansi_quotes a double quote is an ordinary byte and an apostrophe inside a name
  // starts a literal.
  EXPECT_EQ(D("select \"it's\" from t where a = 'y'", kPg), "select \"it?y?");
  // Under kPgAnsi the name keeps its apostrophe and only the literal after "=" collapses.
  EXPECT_EQ(D("select \"it's\" from t where a = 'y'", kPgAnsi), "select \"it's\" from t where a=?");
}

TEST_F(DigestTest, StartReplicationNeverOverwritesUnreadText) {
  // The trailing ";" is trimmed as for any statement, while the text after a ";" that follows
  // START_REPLICATION is kept as written.
  EXPECT_EQ(D("start_replication;", kPg), "start_replication");
  EXPECT_EQ(D("START_REPLICATION; x", kPg), "start_replication; x");
}

TEST_F(DigestTest, ColumnListEndBehindTheDigest) {
  // The table collapse at the end of the pass shortens the digest to before the recorded FROM of
  // the column list; the list is then not collapsed (instead of moving bytes from beyond the end).
  EXPECT_EQ(D("SELECT)JOIN g aid0((1, 0)from", kPg | F::strip_select_columns | F::strip_select_tables_always),
            "select <columns>");
}

TEST_F(DigestTest, SubqueryCollapseLeavesRoomForItsParen) {
  // Measured up to its closing ")", the subquery's conditions (" el?b") are too short to collapse;
  // measured past it they would fill the ")" byte, and the enclosing ")" would overwrite unread
  // text and make the digest longer than the statement.
  ASSERT_TRUE(s.SetWhereClauseStripRegexp("w"));
  const std::string text =
      "(select from <t\xCC"
      "ables: pg_cata> where el\x98"
      "b) ";
  // The collapsed digest must fit in the bytes of the text it is written over, as the check below
  // adds.
  const std::string got = D(text, kPg | F::strip_select_tables_always);
  EXPECT_EQ(got,
            "(select from <tables: t> where el\x98"
            "b)");
  EXPECT_LE(got.size(), text.size());
  // A subquery whose where clause is too short to collapse keeps its ")" and ends with the outer
  // text.
  EXPECT_EQ(
      D("x in (select a from tttttttttttttt where b=1) ", kPg | F::strip_select_tables_always | F::strip_where_always),
      "x in (select a from tttttttttttttt where b=?)");
}

TEST_F(DigestTest, ConcurrentDigestsWhileTheDenyListGrows) {
  // Statements are digested on many tasks while the metrics task adds names to the deny list.
  std::vector<std::thread> workers;
  // Each worker adds its tag count only to its own slot, so the workers need no lock between them.
  std::vector<int> kept(4, 0);
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([this, t, &kept] {
      for (int i = 0; i < 2000; ++i) {
        // i % 7 gives seven app values; every text carries both an app and a user tag.
        std::string text = "/* app=a" + std::to_string(i % 7) + " user=u */ select " + std::to_string(i);
        const DigestResult r = Digest(s, text, kPg);
        // abort rather than an EXPECT ends the whole process at the first wrong digest from any
        // worker.
        if (r.digest != "select ?") std::abort();
        kept[static_cast<size_t>(t)] += static_cast<int>(r.tags.size());
      }
    });
  }
  // Meanwhile the main thread grows the deny list with 200 names that never occur in the texts,
  // and then with "user".
  for (int i = 0; i < 200; ++i) s.tagLists->AddDenylisted("name" + std::to_string(i));
  s.tagLists->AddDenylisted("user");
  for (auto& w : workers) w.join();
  // Each worker digests 2000 texts and "app" is never denied, so it keeps at least 2000 tags;
  // "user" adds more until it is denied.
  for (int k : kept) EXPECT_GE(k, 2000);
  std::string after = "/* app=x user=u */ select 1";
  // Once the workers are joined the deny list holds "user", so only the app tag is left.
  EXPECT_EQ(Run(after, kPg).tags, (std::vector<Tag>{{"app", "x"}}));
}

TEST_F(DigestTest, DeepNesting) {
  // 300 nested subqueries, all closed at the end: the digest must be the text with its one literal
  // replaced and nothing else changed.
  std::string text = "SELECT ";
  std::string want = "select ";
  for (int i = 0; i < 300; ++i) {
    text += "(SELECT ";
    want += "(select ";
  }
  text += "1";
  want += "?";
  for (int i = 0; i < 300; ++i) {
    text += ")";
    want += ")";
  }
  EXPECT_EQ(D(text), want);
}

// A group is removed when the text just before it repeats it, found among the newest closes:
// the one just before, two or more back, none, and after the select columns took the digest back
// behind the positions of earlier closes. After a CASE collapse took it back mid-statement the
// closes are out of order, and the scan steps over newer closes in the first half of the digest to
// find the repeat at an older one: the "(z)" ends a repeat of the bytes from the close of the
// 44-byte group (its ")" now inside a quoted name) back to the blank before the first "a".
TEST_F(DigestTest, RepeatedGroups) {
  constexpr uint32_t cols = kPg | F::strip_select_columns;
  constexpr uint32_t cases = kPg | F::ansi_quotes | F::strip_case_always;
  // wide and fill set the exact byte distances between group closes that the expected digests of
  // the last rows depend on.
  const std::string wide(44, 'a');
  const std::string fill(31, 'q');
  Check({
      {"(a)(a)(a)", "(a)"},
      {"(a)(b)(a)(b)", "(a)(b)"},
      {"(a)(b)(a)", "(a)(b)(a)"},
      {"(a)(b)(c)(b)(c)", "(a)(b)(c)"},
      {"f(a)(b)(c)(a)(b)(c)(a)", "f(a)(b)(c)(a)"},
      {"((a))((a))", "((a))"},
      {"(ab)(b)(ab)(b)", "(ab)(b)"},
      {"((b)a)(a)", "((b)a)(a)"},
      {"(a) (a) x (a) (a)", "(a) (a) x (a)"},
      {"(a)) (a))", "(a)) (a))"},
      {"(a)(a)x(a)(a)", "(a)x(a)"},
      {"()()", "()"},
      {"x in (1) and x in (2) and x in (3)", "x in (?) and x in (?)"},
      {"select (" + wide + ")(b) from t where (a)(b)(a)(b)", "select <columns> from t where (a)(b)", cols},
      {"select (" + wide + ")(b), (c) from t where (b)(a)(a)", "select <columns> from t where (b)(a)", cols},
      {"select (" + wide + ")(b)(c)(d)(e) from t where x(c)(d)(c)(d)(e)", "select <columns> from t where x(c)(d)(e)",
       cols},
      {"select case when (" + wide + ")(b) then 1 end (y)(x) " + fill + R"x( "a"c"(z)"a"c"(z))x",
       "select case~end (y)(x) " + fill + R"x( "a"c"(z))x", cases},
  });
}

// More groups than the stacks keep: nesting stays intact and a repeated group is still removed.
TEST_F(DigestTest, MoreGroupsThanKeptPositions) {
  const int n = 3 * 8192;  // three times the positions a stack keeps
  // The n groups nest with no repeat anywhere, so the digest must equal the text.
  const std::string nested = "select " + std::string(n, '(') + "a" + std::string(n, ')');
  EXPECT_EQ(D(nested, kPg | F::no_length_limits), nested);
  std::string repeated = "select " + std::string(n, '(') + "a";
  // A hundred copies of ", (b)": each after the first repeats the text just before it and is
  // removed.
  for (int i = 0; i < 100; ++i) repeated += ", (b)";
  repeated += std::string(n, ')');
  EXPECT_EQ(D(repeated, kPg | F::no_length_limits), "select " + std::string(n, '(') + "a, (b)" + std::string(n, ')'));
}

TEST_F(DigestTest, AdversarialTexts) {
  std::string stmts;
  // (24 << 20) / 9 is 2,796,202 statements of nine bytes each, about 24 MiB in all.
  for (int i = 0; i < (24 << 20) / 9; ++i) stmts += "select 1;";
  const size_t n = stmts.size() / 9;
  DigestResult r = Run(stmts, kPg | F::no_length_limits);
  // Each "select 1;" becomes "select ?;" of the same nine bytes, and only the last ";" is trimmed,
  // so n * 9 - 1 bytes remain.
  ASSERT_EQ(r.digest.size(), n * 9 - 1);
  EXPECT_EQ(r.digest.substr(0, 18), "select ?;select ?;");
  EXPECT_EQ(r.digest.substr(r.digest.size() - 8), "select ?");

  std::string opens;
  // (24 << 20) / 8 is 3,145,728 unclosed "(select " groups of eight bytes each.
  for (int i = 0; i < (24 << 20) / 8; ++i) opens += "(select ";
  // The digest keeps every group and loses only the final blank.
  const std::string want = opens.substr(0, opens.size() - 1);
  r = Run(opens, kPg | F::no_length_limits);
  // Comparing with == inside EXPECT_TRUE keeps a failure from printing both 24 MiB strings.
  EXPECT_TRUE(r.digest == want);
}

}  // namespace
}  // namespace zr::core::digest
