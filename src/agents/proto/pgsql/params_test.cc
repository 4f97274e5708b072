/*
 * Checks how fmtPostgres turns one bound parameter's bytes, format code and type OID into an SQL
 * literal, and how appendQuotedWith quotes a string. The helpers at the top build big-endian
 * integers, IEEE float bits and one-dimensional binary arrays, so each table row can state its
 * input bytes directly. The parameterised suite runs every row through one assertion and uses the
 * row's name as the test name.
 */
#include "agents/proto/pgsql/params.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace zr::agents::proto::pgsql {
namespace {

std::vector<uint8_t> B(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(uint8_t(b));
  return out;
}
std::vector<uint8_t> S(std::string_view s) { return {s.begin(), s.end()}; }
std::vector<uint8_t> BE(uint64_t v, int n) {
  std::vector<uint8_t> out(n);
  // Fills from the last byte backwards and shifts eight bits each step, so only the low n bytes of
  // v remain: BE(0x1234, 2) gives {0x12, 0x34}, and BE(uint64_t(-1), 4) gives four 0xff bytes.
  for (int i = n - 1; i >= 0; --i, v >>= 8) out[i] = uint8_t(v);
  return out;
}
std::vector<uint8_t> F8(double d) {
  uint64_t bits;
  // The float's IEEE bit pattern is copied unchanged and then written big-endian like an integer.
  std::memcpy(&bits, &d, 8);
  return BE(bits, 8);
}
std::vector<uint8_t> F4(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return BE(bits, 4);
}
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::vector<uint8_t> Array(int32_t flag, int32_t elem, std::initializer_list<std::string_view> items) {
  auto v = Cat({BE(1, 4), BE(uint32_t(flag), 4), BE(uint32_t(elem), 4), BE(items.size(), 4)});
  if (items.size() == 0) return v;
  // The count is appended again with a lower bound of 1, and bytes 12 to 16 are then erased, so
  // the header reads dimensions 1, flag, element OID, count, lower bound. Each item then follows
  // as a 4-byte length and its bytes. An empty list returns before this, with the count as the
  // last header word.
  v = Cat({v, BE(uint32_t(items.size()), 4), BE(1, 4)});
  v.erase(v.begin() + 12, v.begin() + 16);  // count already written once above
  for (auto s : items) v = Cat({v, BE(s.size(), 4), S(s)});
  return v;
}

// code is the parameter's format code (0 text, 1 binary) and oid is its declared type. want is the
// exact expected literal, or kUnknownValue where the bytes can't be read as that type.
struct FmtCase {
  std::string name;
  std::vector<uint8_t> value;
  uint8_t code;
  int32_t oid;
  std::string want;
};

// Makes gtest name a failing case instead of dumping its bytes.
void PrintTo(const FmtCase& c, std::ostream* os) { *os << c.name; }

class FmtPostgresTest : public testing::TestWithParam<FmtCase> {
 protected:
  // Each case starts from resetReportedOids(), so no row depends on what earlier rows did to that
  // state.
  void SetUp() override { resetReportedOids(); }
};

TEST_P(FmtPostgresTest, Formats) {
  const auto& c = GetParam();
  EXPECT_EQ(fmtPostgres(c.value, c.code, c.oid, 0x1234), c.want);
}

// dateNeg is day -1 from 2000-01-01, and dateLeap is 31 + 28 = 59 days, which lands on Feb 29.
// timestampFrac is one day of microseconds plus 3723.5 s, printed as 01:02:03 without the half
// second. With OID 0, binary values are chosen by length: 4 and 8 bytes print as integers, 16 as a
// UUID, and 3 as quoted text.
INSTANTIATE_TEST_SUITE_P(
    Table, FmtPostgresTest,
    testing::Values(
        FmtCase{"textPlain", S("abc"), 0, 25, "'abc'"}, FmtCase{"textEmpty", S(""), 0, 0, "''"},
        FmtCase{"textQuote", S("it's"), 0, 1043, "E'it\\'s'"}, FmtCase{"textNewline", S("a\nb"), 0, 25, "E'a\\nb'"},
        FmtCase{"textBackslash", S("a\\b"), 0, 25, "E'a\\\\b'"},
        FmtCase{"textNonAscii", S("caf\xc3\xa9"), 0, 25, "E'caf\\u00e9'"},
        FmtCase{"textAstral", S("\xf0\x9f\x98\x80"), 0, 25, "E'\\U0001f600'"},
        FmtCase{"textInvalidUtf8", S("a\xff"), 0, 25, "E'a\\xff'"},
        FmtCase{"textControl", S("\x01\x07\x7f"), 0, 25, "E'\\x01\\a\\u007f'"},
        FmtCase{"textIntOid", S("42"), 0, 23, "'42'"}, FmtCase{"int4Neg", B({0xff, 0xff, 0xff, 0xfe}), 1, 23, "-2"},
        FmtCase{"int2", B({0x80, 0x00}), 1, 21, "-32768"}, FmtCase{"int8", BE(uint64_t(-5), 8), 1, 20, "-5"},
        FmtCase{"int4Short", B({0, 0, 1}), 1, 23, kUnknownValue}, FmtCase{"boolFalse", B({0}), 1, 16, "FALSE"},
        FmtCase{"boolTrue", B({2}), 1, 16, "TRUE"}, FmtCase{"char", B({'x'}), 1, 18, "'x'"},
        FmtCase{"float8NaN", F8(std::numeric_limits<double>::quiet_NaN()), 1, 701, "'NaN'"},
        FmtCase{"float8Inf", F8(-std::numeric_limits<double>::infinity()), 1, 701, "'-Infinity'"},
        FmtCase{"float8", F8(1.5), 1, 701, "1.500000"}, FmtCase{"float4", F4(0.1f), 1, 700, "0.100000"},
        FmtCase{"float4Inf", F4(std::numeric_limits<float>::infinity()), 1, 700, "'Infinity'"},
        FmtCase{"date0", BE(0, 4), 1, 1082, "'2000-01-01'::date "},
        FmtCase{"dateNeg", BE(uint32_t(-1), 4), 1, 1082, "'1999-12-31'::date "},
        FmtCase{"dateLeap", BE(59, 4), 1, 1082, "'2000-02-29'::date "},
        FmtCase{"dateShort", B({1, 2, 3}), 1, 1082, kUnknownValue},
        FmtCase{"timestampNeg", BE(uint64_t(-1), 8), 1, 1114, "'1999-12-31 23:59:59'::timestamp "},
        FmtCase{"timestampFrac", BE(86400000000ULL + 3723500000ULL, 8), 1, 1114, "'2000-01-02 01:02:03'::timestamp "},
        FmtCase{"timestamptz", BE(0, 8), 1, 1184, "'2000-01-01 00:00:00+00'::timestamptz "},
        FmtCase{"numeric", B({0, 1, 0, 0}), 1, 1700, "123456789"},
        FmtCase{"uuid", B({0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0, 1, 2, 3, 4, 5, 6, 7}), 1, 2950,
                "'12345678-9abc-def0-0001-020304050607'"},
        FmtCase{"uuidShort", std::vector<uint8_t>(15, 1), 1, 2950, kUnknownValue},
        FmtCase{"varcharBinary", S("ab"), 1, 1043, "'ab'"}, FmtCase{"undeclared4", BE(7, 4), 1, 0, "7"},
        FmtCase{"undeclared8", BE(uint64_t(-1), 8), 1, 0, "18446744073709551615"},
        FmtCase{"undeclared16", std::vector<uint8_t>(16, 0xab), 1, 0, "'abababab-abab-abab-abab-abababababab'"},
        FmtCase{"undeclared3", S("abc"), 1, 0, "'abc'"}, FmtCase{"unknownOid4", BE(7, 4), 1, 25, "7"},
        FmtCase{"arrayVarchar", Array(0, 1043, {"a", "b\"c"}), 1, 1015, "'{\"a\", E\"b\\\"c\"}'"},
        FmtCase{"arrayBpcharHasNullFlag", Array(1, 1042, {"x"}), 1, 1014, "'{\"x\"}'"},
        FmtCase{"arrayEmpty", Array(0, 1043, {}), 1, 1015, "'{}'"},
        FmtCase{"arrayWrongElem", Array(0, 1042, {"a"}), 1, 1015, kUnknownValue},
        FmtCase{"arrayTrailing", Cat({Array(0, 1043, {"a"}), B({0})}), 1, 1015, kUnknownValue},
        FmtCase{"arrayNullElement", Cat({BE(1, 4), BE(1, 4), BE(1043, 4), BE(1, 4), BE(1, 4), BE(uint32_t(-1), 4)}), 1,
                1015, kUnknownValue}),
    [](const auto& info) { return info.param.name; });

// The literal is appended after what out already holds. The last argument picks the quote
// character, and a quote inside the value switches to the E'' form with the quote escaped.
TEST(AppendQuotedWith, AppendsToExisting) {
  std::string out = "x=";
  appendQuotedWith(out, "a'b", '\'');
  EXPECT_EQ(out, "x=E'a\\'b'");
  out = "y=";
  appendQuotedWith(out, "ab", '"');
  EXPECT_EQ(out, "y=\"ab\"");
}

}  // namespace
}  // namespace zr::agents::proto::pgsql
