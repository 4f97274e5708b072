// Every record, list, byte block and configuration reply of the golden table, written (or read)
// here and by Go's encoding/json (tests/tools/api-json), must come out byte for byte the same.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "api-client/json.h"
#include "api-client/records_json.h"
#include "api-client/services.h"

namespace zr {
namespace {

// One row of the golden table: make produces the C++ output, and Outcome turns it into the text
// that is compared with want.
struct Golden {
  std::string name;
  std::string want;  // the JSON, or "error: " and Go's error
  std::function<Result<std::string>()> make;
};

// Folds a result into one comparable string, the JSON on success and otherwise "error: " plus the
// error text, so error rows compare like success rows.
std::string Outcome(const Result<std::string>& r) { return r ? *r : "error: " + r.error().Text(); }

template <class T>
std::function<Result<std::string>()> MakeList(std::vector<T> list) {
  // The lambda captures the vector by value, so the span it builds points into storage that lives
  // as long as the std::function.
  return [list] { return api_client::MarshalList(std::span<const T>(list)); };
}

// Writes one byte block through Writer::Bytes alone, the same path SendProfile uses for a profile
// body.
std::function<Result<std::string>()> MakeBytes(std::string b) {
  return [b] {
    api_client::json::Writer w;
    w.Bytes(b);
    return std::move(w).Finish();
  };
}

struct TextMapGolden {
  std::string name;
  std::string reply;
  std::string err;  // "" when Go reads it
  std::map<std::string, std::string> want;
};

// The include file is read twice under different macro sets. In this pass the record, list and
// bytes rows expand to Golden initializers, and the textmap and Go-syntax rows expand to nothing.
#define GOLDEN_RECORD(name, want, ...) {name, want, [] { return api_client::Marshal(__VA_ARGS__); }},
#define GOLDEN_LIST(name, want, type, ...) {name, want, MakeList(std::vector<type> __VA_ARGS__)},
#define GOLDEN_BYTES(name, want, ...) {name, want, MakeBytes(__VA_ARGS__)},
#define GOLDEN_TEXTMAP(name, reply, err, ...)
#define GOLDEN_GOSYNTAX(name, want, ...)

const std::vector<Golden>& Goldens() {
  // A function-local static builds the table once, on first use.
  static const std::vector<Golden> kGoldens = {
#include "json_golden_test.inc"
  };
  return kGoldens;
}

#undef GOLDEN_RECORD
#undef GOLDEN_LIST
#undef GOLDEN_BYTES
#undef GOLDEN_TEXTMAP
// In the second pass only the textmap rows survive, each becoming a TextMapGolden initializer; the
// #undef lines above must come before these redefinitions.
#define GOLDEN_RECORD(name, want, ...)
#define GOLDEN_LIST(name, want, type, ...)
#define GOLDEN_BYTES(name, want, ...)
#define GOLDEN_TEXTMAP(name, reply, err, ...) {name, reply, err, __VA_ARGS__},

const std::vector<TextMapGolden>& TextMapGoldens() {
  static const std::vector<TextMapGolden> kGoldens = {
#include "json_golden_test.inc"
  };
  return kGoldens;
}

TEST(RecordsJsonTest, WritesWhatGoWrites) {
  // The floor on the row count catches a table that expanded to few or no rows.
  ASSERT_GT(Goldens().size(), 20u);
  for (const Golden& g : Goldens()) {
    EXPECT_EQ(Outcome(g.make()), g.want) << g.name;
  }
}

TEST(RecordsJsonTest, ReadsConfigRepliesAsGoReadsThem) {
  ASSERT_FALSE(TextMapGoldens().empty());
  for (const TextMapGolden& g : TextMapGoldens()) {
    std::map<std::string, std::string> got;
    const Status st = api_client::DecodeTextMap(nlohmann::json::parse(g.reply), got);
    // A success is compared as the empty text, which matches an empty err field.
    EXPECT_EQ(st ? std::string() : st.error().Text(), g.err) << g.name;
    EXPECT_EQ(got, g.want) << g.name;
  }
}

// A failed read leaves what the map held.
TEST(RecordsJsonTest, FailedConfigReadLeavesTheMap) {
  std::map<std::string, std::string> m = {{"kept", "1"}};
  // The second member is a number, so decoding fails after "a" was already read. Because
  // DecodeTextMap collects into a local map first, "a" never reaches m.
  EXPECT_FALSE(api_client::DecodeTextMap(nlohmann::json::parse(R"({"a":"x","b":2})"), m));
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"kept", "1"}}));
  // A null document succeeds without touching the map, so its single entry stays.
  EXPECT_TRUE(api_client::DecodeTextMap(nlohmann::json::parse("null"), m));
  EXPECT_EQ(m.size(), 1u);
}

TEST(JsonWriterTest, NestsAndSeparates) {
  api_client::json::Writer w;
  // Checks that commas separate array elements and object members across changes of nesting, and
  // that UintString quotes its number.
  w.BeginObject().Key("a").BeginArray().Int(-1).Uint(2).BeginObject().EndObject().BeginArray().EndArray().EndArray();
  w.Key("b").Null().Key("c").Bool(false).Key("d").UintString(3).EndObject();
  EXPECT_EQ(w.Text(), R"({"a":[-1,2,{},[]],"b":null,"c":false,"d":"3"})");
}

}  // namespace
}  // namespace zr
