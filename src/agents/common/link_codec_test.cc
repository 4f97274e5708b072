// The link's records against the streams Go's encoding/gob writes (tests/tools/gob-golden).
#include "agents/common/link_codec.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "platform/io/io.h"

namespace zr::agents::common {
namespace {

namespace gob = platform::gob;
using api_client::ExplainError;
using api_client::QuerySample;
using api_client::RuleResult;

// Reads the text two hex digits at a time, so "0aff" gives the bytes 0x0a and 0xff; a last digit
// left without a partner is dropped by the i + 1 < size test.
std::string Unhex(std::string_view h) {
  std::string b;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return b;
}

std::map<std::string, std::string> Goldens() {
  std::map<std::string, std::string> m;
// The included file calls GOLDEN_GOB(name, hex) once per golden; #name turns the bare name into
// the map key, and the macro is undefined right after so it only applies to that include.
#define GOLDEN_GOB(name, hex) m[#name] = Unhex(hex);
#include "agents/common/link_golden_test.inc"
#undef GOLDEN_GOB
  return m;
}

const std::string& Golden(const std::string& name) {
  // Built on the first call and kept; at() throws for a name with no golden, so a misspelled case
  // fails instead of comparing against empty bytes.
  static const auto m = Goldens();
  return m.at(name);
}

QuerySample Example() {
  QuerySample s;
  s.Query = 0x1122334455667788;
  s.Database = "db";
  s.User = "u";
  s.Origin = "10.0.0.1:5000";
  s.Host = 42;
  s.Ts = 1700000000;
  s.Latency = 0.0125;
  s.Text = "SELECT 1";
  return s;
}

std::string BigText() {
  // Repeats the 19 characters of kPattern (the array without its terminating NUL), so byte 19 is
  // 'S' again; the text ends partway through a pattern.
  std::string b(63488, '\0');
  static const char kPattern[] = "SELECT abcdefghij;\n";
  for (size_t i = 0; i < b.size(); i++) b[i] = kPattern[i % 19];
  return b;
}

// The values of each Go case, in the order Go encoded them.
std::vector<QuerySample> Samples(const std::string& name) {
  QuerySample e = Example();
  // Two equal samples on one encoder: the first message carries the type definitions and the
  // second only the value, as ExampleSizes counts.
  if (name == "qs_example") return {e, e};
  if (name == "qs_empty") return {QuerySample{}};
  if (name == "qs_full") {
    QuerySample s;
    s.Query = std::numeric_limits<uint64_t>::max();
    s.Database = "postgres";
    s.User = "app";
    s.Origin = "[::1]:51000";
    s.ApplicationName = "psql";
    s.Host = uint64_t{1} << 63;
    s.Ts = std::numeric_limits<uint32_t>::max();
    s.Latency = 123.456;
    // The explicit length keeps the embedded NUL and the 0xff byte; 9 characters of "SELECT $1"
    // plus those 2 make 11, where a C-string constructor would stop at the NUL.
    s.Text = std::string("SELECT $1\0\xff", 11);
    s.Truncated = true;
    s.SampleError = "23505";
    s.SampleWarnings = std::numeric_limits<uint32_t>::max();
    s.FailedRules = {RuleResult{"r1", "too slow"}, RuleResult{"r2", ""}};
    s.ExplainError = ExplainError{-42, "E42", "explain failed"};
    s.ConnectionId = "c-17";
    s.Internal = {{"k", std::string("v\0", 2)}};
    s.TextEmptyReason = "sensitive-data";
    return {s};
  }
  if (name == "qs_floats") {
    std::vector<QuerySample> out;
    // Go's NaN has the low mantissa bit set.
    for (double f : {std::bit_cast<double>(uint64_t{0x7FF8000000000001}), HUGE_VAL, -HUGE_VAL, -0.0, 5e-324, 1e21}) {
      // One sample per special double, all otherwise equal to Example(), in the order Go wrote
      // them.
      e.Latency = f;
      out.push_back(e);
    }
    return out;
  }
  if (name == "qs_zero_parts") {
    // Present but zero-valued nested values: an empty ExplainError and a RuleResult whose fields
    // are all empty.
    e.ExplainError = ExplainError{};
    e.FailedRules = {RuleResult{}};
    return {e};
  }
  if (name == "qs_bigtext") {
    e.Text = BigText();
    return {e};
  }
  if (name == "qs_map") {
    e.Internal = {{"", "x"}, {"a", ""}, {"b", std::string("\0\xff", 2)}, {"plan", "Seq Scan"}};
    return {e};
  }
  // The Go stream for this case carries a plan that decoding skips, so the wanted value is the
  // plain example; it appears only in the decode test, not the byte comparison.
  if (name == "qs_plan") return {e};  // the plan is skipped
  // An unknown name gives no samples, so the loops over it do nothing.
  return {};
}

void ExpectSame(const QuerySample& got, const QuerySample& want) {
  // NaN never compares equal, so NaN-ness is checked on its own and both latencies are zeroed
  // before comparing the rest.
  if (std::isnan(want.Latency)) {
    EXPECT_TRUE(std::isnan(got.Latency));
    QuerySample a = got, b = want;
    a.Latency = b.Latency = 0;
    EXPECT_TRUE(a == b);
  } else {
    EXPECT_TRUE(got == want) << got.Query << " " << got.Text.size();
    if (want.Latency != 0) {
      EXPECT_EQ(std::signbit(got.Latency), std::signbit(want.Latency));
    }
  }
}

TEST(LinkCodec, QuerySampleBytesAsGoWritesThem) {
  // The golden of a map is Go's run in sorted key order (Go picks a random order each time); plans
  // are never sent, so that stream compares after decoding.
  for (const char* name : {"qs_example", "qs_empty", "qs_full", "qs_floats", "qs_zero_parts", "qs_bigtext", "qs_map"}) {
    SCOPED_TRACE(name);
    gob::Encoder enc;
    std::string out;
    // One encoder for the whole case, so type definitions go out only before its first sample and
    // every message is appended to out.
    for (const QuerySample& s : Samples(name)) EncodeQuerySample(enc, s, out);
    // Compared with == so a failure prints the two sizes rather than the binary streams.
    EXPECT_TRUE(out == Golden(name)) << out.size() << " vs " << Golden(name).size();
  }
}

TEST(LinkCodec, ExampleSizes) {
  gob::Encoder enc;
  std::string first, second;
  EncodeQuerySample(enc, Example(), first);
  EncodeQuerySample(enc, Example(), second);
  EXPECT_EQ(first.size(), 508u);
  EXPECT_EQ(second.size(), 64u);
  // The definitions in Go's order and ids: QuerySample 65, []main.RuleResult 67, RuleResult 66,
  // ExplainError 68, map[string][]uint8 69.
  std::vector<int64_t> ids;
  // Each message starts with a gob unsigned count: a byte up to 0x7F is the length itself, while a
  // larger byte is the negated count of big-endian length bytes that follow, so 0xFE means two
  // length bytes and prefix 3.
  for (size_t p = 0; p < first.size();) {
    size_t len = static_cast<uint8_t>(first[p]);
    size_t prefix = 1;
    if (len > 0x7F) {
      prefix = 1 + (256 - len);
      len = 0;
      for (size_t i = 1; i < prefix; i++) len = len << 8 | static_cast<uint8_t>(first[p + i]);
    }
    uint64_t u = static_cast<uint8_t>(first[p + prefix]);
    // The type id is a signed gob integer whose first byte is a count marker when above 0x7F;
    // reading only the next byte is enough for these one-byte ids.
    if (u > 0x7F) u = static_cast<uint8_t>(first[p + prefix + 1]);
    // A set low bit means negative: -65 is stored as 129 (0xFF 0x81), giving -(129 >> 1) - 1 =
    // -65; negative ids are definitions, the positive one is the value.
    ids.push_back((u & 1) ? -static_cast<int64_t>(u >> 1) - 1 : static_cast<int64_t>(u >> 1));
    p += prefix + len;
  }
  EXPECT_EQ(ids, (std::vector<int64_t>{-65, -67, -66, -68, -69, 65}));
}

TEST(LinkCodec, QuerySampleDecodesGoStreams) {
  for (const char* name :
       {"qs_example", "qs_empty", "qs_full", "qs_floats", "qs_zero_parts", "qs_bigtext", "qs_map", "qs_plan"}) {
    SCOPED_TRACE(name);
    // The view points into the static golden map, which outlives the decoder.
    gob::Decoder dec{std::string_view(Golden(name))};
    for (const QuerySample& want : Samples(name)) {
      QuerySample got;
      Status st = DecodeQuerySample(dec, got);
      ASSERT_TRUE(st) << st.error().Text();
      ExpectSame(got, want);
    }
    QuerySample extra;
    // Once every wanted sample is read, one more decode must report end of data, which proves the
    // stream holds no further message.
    Status end = DecodeQuerySample(dec, extra);
    ASSERT_FALSE(end);
    EXPECT_TRUE(platform::io::IsEndOfData(end.error())) << end.error().Text();
  }
}

TEST(LinkCodec, QuerySampleRoundTrip) {
  for (const char* name : {"qs_full", "qs_map", "qs_zero_parts"}) {
    SCOPED_TRACE(name);
    gob::Encoder enc;
    std::string out;
    for (const QuerySample& s : Samples(name)) EncodeQuerySample(enc, s, out);
    gob::Decoder dec{std::string_view(out)};
    for (const QuerySample& want : Samples(name)) {
      QuerySample got;
      ASSERT_TRUE(DecodeQuerySample(dec, got));
      ExpectSame(got, want);
    }
  }
}

TEST(LinkCodec, MetricAgentDataFromGo) {
  using D = MetricAgentData;
  struct Case {
    const char* name;
    std::vector<D> want;
    // A substring that the final error's text must contain.
    std::string err;  // what ends the stream
  };
  // The last case feeds a QuerySample stream to the MetricAgentData decoder.
  const Case cases[] = {
      {"mad_basic", {{1, "log_min_duration_statement", "250"}, {0, "x", "y"}, {1, "work_mem", "4MB"}, {}}, "EOF"},
      {"mad_reordered", {{1, "log_min_duration_statement", "100"}}, "EOF"},
      {"mad_missing", {{0, "only a name", ""}}, "EOF"},
      {"mad_extra", {{1, "work_mem", "64MB"}}, "EOF"},
      // Go's decoder fails on this one too, at the same place.
      {"mad_iface_nested", {}, "gob: bad data: field numbers out of bounds"},
      {"mad_wide", {{255, "ok", ""}}, "value for \"Type\" out of range"},
      {"mad_string", {}, "gob: wrong type (uint8) for received field madString.Type"},
      {"mad_depth16", {{1, "n", "v"}}, "EOF"},
      {"mad_depth17", {}, "nesting deeper than 16"},
      {"qs_example", {}, "no fields matched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gob::Decoder dec{std::string_view(Golden(c.name))};
    std::vector<D> got;
    Status st;
    // Decodes until the first failure, keeping every record read before it.
    for (;;) {
      D d;
      st = DecodeMetricAgentData(dec, d);
      if (!st) break;
      got.push_back(d);
    }
    EXPECT_EQ(got, c.want) << st.error().Text();
    EXPECT_NE(st.error().Text().find(c.err), std::string::npos) << st.error().Text();
  }
}

TEST(LinkCodec, TruncatedGoStreamIsAnError) {
  const std::string& s = Golden("mad_basic");
  // Tries every truncation of mad_basic, from one byte up to one byte short of the whole stream.
  for (size_t cut = 1; cut < s.size(); cut++) {
    gob::Decoder dec{std::string_view(s).substr(0, cut)};
    Status st;
    MetricAgentData d;
    while ((st = DecodeMetricAgentData(dec, d))) {
    }
    // A cut at a message boundary is a clean end; anywhere else it is not.
    bool boundary = cut == 58 || cut == 97 || cut == 107 || cut == 128;
    EXPECT_EQ(platform::io::IsEndOfData(st.error()), boundary) << cut << " " << st.error().Text();
  }
}

TEST(LinkCodec, MetricAgentDataRoundTrip) {
  gob::Encoder enc;
  std::string out;
  // A Type of 255, empty strings, and a 300-byte value whose length needs more than one count
  // byte.
  std::vector<MetricAgentData> in = {{1, "a", "b"}, {0, "", ""}, {255, "n", std::string(300, 'v')}};
  for (const auto& d : in) EncodeMetricAgentData(enc, d, out);
  gob::Decoder dec{std::string_view(out)};
  for (const auto& want : in) {
    MetricAgentData d;
    ASSERT_TRUE(DecodeMetricAgentData(dec, d));
    EXPECT_EQ(d, want);
  }
}

}  // namespace
}  // namespace zr::agents::common
