/*
 * Tests DecodeOptionsJSON in two ways. ValueTexts wraps each JSON value as the only member "opt"
 * of an object and compares the text it becomes. Documents checks whole documents, including a
 * duplicate key and an empty object, and checks that refused inputs fail with an error containing
 * the expected substring.
 */
#include "config/options_json.h"

#include <gtest/gtest.h>

namespace zr::config {
namespace {

// Traced through NumberText, "2.50e1" gives mantissa "250" and exponent -2+1 = -1. Stripping the
// trailing zero gives "25" with exponent 0, so it prints as "25". "1.5e-7" keeps a negative
// exponent and falls through to FormatFloat. "-0.0" has only zero digits, so it becomes "0".
TEST(DecodeOptionsJSON, ValueTexts) {
  struct Case {
    std::string json_value;
    std::string text;
  } cases[] = {
      {R"("x")", "x"},
      {R"("")", ""},
      {"true", "true"},
      {"false", "false"},
      {"1000000", "1000000"},
      {"-42", "-42"},
      {"0", "0"},
      {"-0", "0"},
      {"-0.0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      // Whole numbers stay exact, whatever a double would make of them.
      {"12345678901234567890123", "12345678901234567890123"},
      {"-9223372036854775809", "-9223372036854775809"},
      {"1e6", "1000000"},
      {"1.0", "1"},
      {"2.50e1", "25"},
      {"1E+2", "100"},
      {"9007199254740993.0", "9007199254740993"},
      {"1e23", "100000000000000000000000"},
      {"1e300", "1" + std::string(300, '0')},
      {"2.5", "2.5"},
      {"0.25", "0.25"},
      {"-0.125", "-0.125"},
      {"1.5e-7", "0.00000015"},
      {"0.1", "0.1"},
      {"null", "null"},
      {R"([1, "a", true])", R"([1,"a",true])"},
      {R"({"b": {"c": [2.5]}, "a": null})", R"({"a":null,"b":{"c":[2.5]}})"},
  };
  for (const auto& c : cases) {
    // "opt" sits at depth 1, so a scalar is stored through Scalar's depth-1 branch and a container
    // is stored as Close's compact dump.
    auto r = DecodeOptionsJSON(R"({"opt": )" + c.json_value + "}");
    ASSERT_TRUE(r.has_value()) << c.json_value << ": " << r.error().Text();
    // Exactly one entry shows that keys inside nested objects never reach the top-level map.
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->at("opt"), c.text) << c.json_value;
  }
}

TEST(DecodeOptionsJSON, Documents) {
  // The second "a" overwrites the first through values[key_], which leaves "3".
  auto r = DecodeOptionsJSON(R"( {"a": "1", "b": 2, "a": "3"} )");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));
  // "{}" opens and closes the top object without storing anything.
  r = DecodeOptionsJSON("{}");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());

  struct Bad {
    std::string doc;
    std::string err;
  } bad[] = {
      {"[1,2]", "json: cannot unmarshal array into an object of options"},
      {R"("text")", "json: cannot unmarshal string into an object of options"},
      {"12", "json: cannot unmarshal number into an object of options"},
      {"", "parse error"},
      {"{", "parse error"},
      {R"({"a": 1} x)", "parse error"},
      {R"({"a": tru})", "parse error"},
      {"{\"a\": \"\xff\"}", "parse error"},
      {R"({"a": 1e999})", "number overflow"},
      {std::string(200, '['), "json: cannot unmarshal array"},
      {"{\"a\":" + std::string(200, '['), "nesting deeper than 100 levels"},
  };
  for (const auto& b : bad) {
    auto e = DecodeOptionsJSON(b.doc);
    ASSERT_FALSE(e.has_value()) << b.doc;
    // Only the substring must appear, because the reader's own parse messages carry more text.
    EXPECT_NE(e.error().Text().find(b.err), std::string::npos) << b.doc << " -> " << e.error().Text();
  }
}

}  // namespace
}  // namespace zr::config
