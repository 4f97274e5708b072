// The decoder's log lines: formats render, secrets stay out, outside text is escaped.
#include <gtest/gtest.h>

#include "agents/proto/pgsql/params.h"
#include "agents/proto/pgsql/servervars.h"
#include "agents/proto/pgsql/settings.h"
#include "agents/proto/pgsql/testing_decoder.h"
#include "log/testing_log.h"

namespace zr::agents::proto::pgsql {
namespace {

using namespace fixtures;

// Captures every log write in an in-memory sink at debug level; TearDown puts back stderr output
// with date and time at info level, so no test leaves its level or sink to the next.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Flags 0 here, unlike TearDown's kDate | kTime.
    log::OutputLogger().SetOutput(sink_, 0);
    log::SetLevel(log::DEBUG);
    // Clears the record of OIDs already warned about, so the once-per-type warnings count from
    // zero in each test.
    resetReportedOids();
  }
  void TearDown() override {
    log::OutputLogger().SetOutput(std::make_shared<log::StderrDestination>(),
                                  log::LineWriter::kDate | log::LineWriter::kTime);
    log::SetLevel(log::INFO);
  }
  // Joins every captured write, so has() searches the whole log as one string.
  std::string all() {
    std::string s;
    for (const auto& w : sink_->Writes()) s += w;
    return s;
  }
  bool has(std::string_view text) { return all().find(text) != std::string::npos; }
  std::shared_ptr<log::Sink> sink_ = std::make_shared<log::Sink>();
};

// One connection is driven through an SSL refusal, an MD5 login, simple and extended queries,
// malformed answers, an untyped startup-family message and a Terminate, with a reset after each
// exchange so its lines are written.
TEST_F(LoggingTest, EveryDebugFormatRenders) {
  Conn c;
  c.request(T(0), sslRequest());
  // 'N' refuses encryption, so the connection stays plain.
  c.response(T(1), Bytes{'N'});
  c.reset();
  c.request(T(2), startup({{"user", "alice"}, {"database", "shop"}}));
  // The four salt bytes are checked below in decimal and hex: neither may appear, only kind=5 and
  // len=8.
  c.response(T(3), auth(5, Bytes{0xde, 0xad, 0xbe, 0xef}));
  c.reset();
  // The password body's text contains "secret", which the log must never show.
  c.request(T(4), msg('p', str(std::string_view("md5secretsecret\0", 16))));
  // 0x5ec4e7 is 6210791 in decimal; the key is checked in both forms, while PID 4242 is logged.
  c.response(T(5), cat({authOk(), paramStatus("server_version", "15.4"), keyData(4242, 0x5ec4e7), ready()}));
  c.reset();
  c.request(T(6), query("SELECT 1; SELECT 2"));
  c.response(T(7), cat({rowDesc({"a"}), dataRow({"1"}), dataRow({"2"}), complete("SELECT 2"), notice("WARNING"),
                        error("ERROR", "42P01"), ready()}));
  c.reset();
  c.request(T(8), cat({parse("s", "SELECT $1"), bind("p", "s", {}, {text("x")}), execute("p", 1), flush()}));
  c.response(T(9), cat({parseComplete(), bindComplete(), dataRow({"x"}), suspended()}));
  c.reset();
  c.request(T(10), cat({execute("p"), closeMsg('P', "p"), sync(), msg('f', str("x"))}));
  c.response(T(11), cat({complete("SELECT 0"), closeComplete(), ready(), msg('W', {})}));
  c.reset();
  // The eight bytes hold PID 4242 (0x1092) and the same key 0x5ec4e7, which must stay out of the
  // log here too.
  c.request(T(12), untyped(80877102, Bytes{0, 0, 0x10, 0x92, 0x00, 0x5e, 0xc4, 0xe7}));
  c.reset();
  c.request(T(13), query("SELECT 1"));
  // The tag "xy" has no terminating zero, so decoding reports EOM and dumps the body as [2][7879],
  // its length and the hex of 'x' and 'y'.
  c.response(T(14), msg('C', str("xy")));
  c.reset();
  c.request(T(15), query("SELECT 1"));
  // "7x" is no row count, which yields the strconv error line.
  c.response(T(16), cat({complete("UPDATE 7x"), ready()}));
  c.reset();
  c.request(T(17), terminate());

  const std::string out = all();
  // A %! marker would mean a line whose format did not render.
  EXPECT_EQ(out.find("%!"), std::string::npos) << out;
  EXPECT_TRUE(has("{10.0.0.1:5000} REQ AUTH REQUEST user=alice db=shop"));
  EXPECT_TRUE(has("{10.0.0.1:5000} RSP AUTH[MD5] REQ kind=5 len=8"));
  EXPECT_TRUE(has("{10.0.0.1:5000} RSP AUTH[MD5] REQUEST OK user=alice db=shop"));
  EXPECT_TRUE(has("{10.0.0.1:5000} ParameterStatus server_version=15.4 => serverVersion=15400"));
  EXPECT_TRUE(has("{10.0.0.1:5000} BackendKeyData PID=4242"));
  EXPECT_TRUE(has("{10.0.0.1:5000} FN=response_CommandComplete ERR=EOM pyld=[2][7879]"));
  EXPECT_TRUE(has("{10.0.0.1:5000} FN=request_Query_SuccessCallback ERR=invalid SuccessCallback err strconv"));
  EXPECT_TRUE(has("{10.0.0.1:5000} Request[0] handling msg [FMSG_Query]"));
  EXPECT_TRUE(has("{10.0.0.1:5000} Response consumed packets containing 7 msg"));
  EXPECT_TRUE(has("{10.0.0.1:5000} Client asked to terminate connection"));
  EXPECT_TRUE(has("{10.0.0.1:5000} OnRequest state 1 ST_RESET ofs={0 0}"));
  // Salts, passwords and cancel keys never appear.
  EXPECT_FALSE(has("secret"));
  EXPECT_FALSE(has("222 173 190 239"));
  EXPECT_FALSE(has("dead"));
  EXPECT_FALSE(has("5ec4e7"));
  EXPECT_FALSE(has("6210791"));
}

// The debug lines of answers, as the usual paths leave them to the general ones: what a tag went to,
// the field names of a description and the handler a malformed one is reported in. The answers
// still do their work with the lines on.
TEST_F(LoggingTest, AnswerLinesTellWhatTheyFound) {
  // Field count 1, the name "a", then 19 zero bytes: one more than the 18 fixed bytes a field
  // takes, so the rowdata check finds bytes left over.
  Bytes trailing;
  put16(trailing, 1);
  putStr(trailing, "a");
  trailing.resize(trailing.size() + 18 + 1);
  struct Case {
    std::string name;
    Bytes request;  // none: the answer finds no command
    Bytes response;
    std::string line;
    size_t events;  // a malformed answer drops its command
  } cases[] = {
      {"tagToItsCommand", query("SELECT 1"), cat({complete("SELECT 1"), ready()}), "CommandComplete tag SELECT 1\n", 1},
      {"tagWithoutCommand",
       {},
       cat({complete("UPDATE 3"), ready()}),
       "CommandComplete tag UPDATE 3 BUT NO HANDLER DEFINED",
       0},
      {"fieldNames", query("SELECT a, b"), cat({rowDesc({"a", "b"}), complete("SELECT 0"), ready()}),
       "RESULT FIELDS=[a b]", 1},
      {"fieldCountMalformed", query("SELECT a"), cat({msg('T', Bytes{0, 1, 'a', 0}), ready()}),
       "FN=response_RowDescription ERR=lost sync (cntFields)", 0},
      {"fieldsMalformed", query("SELECT a"), cat({msg('T', trailing), ready()}),
       "FN=response_RowDescription ERR=lost sync (rowdata)", 0},
  };
  // Each case starts from a fresh login; the reset after the answer makes its lines and events
  // come out before the checks.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Conn c;
    c.login();
    if (!k.request.empty()) c.request(T(10), k.request);
    c.response(T(11), k.response);
    c.reset();
    EXPECT_TRUE(has("{10.0.0.1:5000} " + k.line)) << all();
    EXPECT_EQ(c.events().size(), k.events);
  }
}

// Applying a value equal to the current one writes nothing, so five applies give four writes.
TEST_F(LoggingTest, ServerVariableLines) {
  ServerVarsReader reader(std::make_shared<DecoderRuntime>());
  reader.Apply({1, "log_min_duration_statement", "250"});
  reader.Apply({1, "log_min_duration_statement", "250"});
  reader.Apply({1, "log_min_duration_statement", "-1"});
  // The newline and escape byte in name and value must come out as \x0a and \x1b.
  reader.Apply({1, "work\nmem", "4\x1b[0m"});
  reader.Apply({2, "a", "b"});
  const auto w = sink_->Writes();
  ASSERT_EQ(w.size(), 4u) << all();
  EXPECT_NE(w[0].find("[INFO] "), std::string::npos);
  EXPECT_NE(w[0].find("SlowQueryDuration changed from 1s to 250ms"), std::string::npos);
  EXPECT_NE(w[1].find("[WARN] "), std::string::npos);
  EXPECT_NE(w[1].find("MetricAgentVariable [log_min_duration_statement]=[-1]"), std::string::npos);
  EXPECT_NE(w[2].find("MetricAgentVariable [work\\x0amem]=[4\\x1b[0m]"), std::string::npos);
  EXPECT_NE(w[3].find("MetricAgentData Type=2 [a]=[b]"), std::string::npos);
}

// At WARN only warnings are captured; the QueryID 0xabc is printed as 16 zero-padded hex digits.
TEST_F(LoggingTest, UndecodableValueWarnsOncePerType) {
  log::SetLevel(log::WARN);
  fmtPostgres(Bytes{1, 2, 3}, 1, 23, 0xabc);
  // A second failure for OID 23 writes nothing.
  fmtPostgres(Bytes{1, 2, 3}, 1, 23, 0xabc);
  fmtPostgres(Bytes{1, 2, 3}, 1, 1082, 0xabc);
  // These zero bytes under OID 2950 add no write: three writes in all.
  fmtPostgres(Bytes{0, 0, 0}, 1, 2950, 0xabc);
  fmtPostgres(Bytes{0, 0, 0, 4}, 1, 25, 0xabc);
  const auto w = sink_->Writes();
  ASSERT_EQ(w.size(), 3u) << all();
  EXPECT_NE(w[0].find("fmtPostgres could not decode OID=23 on QueryID=0000000000000abc with LEN=3"), std::string::npos);
  EXPECT_EQ(w[0].find("[1 2 3]"), std::string::npos);
  EXPECT_NE(w[1].find("fmtPostgres could not decode OID=1082 on QueryID=0000000000000abc with LEN=3: [1 2 3]"),
            std::string::npos);
  EXPECT_NE(w[2].find("OID=25 "), std::string::npos);
}

// With the level at INFO, a whole login and query must write nothing at all.
TEST_F(LoggingTest, DisabledDebugLinesWriteNothing) {
  log::SetLevel(log::INFO);
  Conn c;
  c.login();
  c.request(T(5), query("SELECT 1"));
  c.response(T(6), cat({complete("SELECT 1"), ready()}));
  EXPECT_TRUE(sink_->Writes().empty()) << all();
}

}  // namespace
}  // namespace zr::agents::proto::pgsql
