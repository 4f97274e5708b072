#include "platform/json/bounded.h"

#include <gtest/gtest.h>

#include <string>

namespace zr::platform::json {
namespace {

TEST(ParseBounded, Bounds) {
  const Limits small{.MaxDepth = 3, .MaxValues = 10, .MaxTextBytes = 5};
  struct Case {
    const char* text;
    std::string error;  // "" when read; else the start of the error
  };
  const std::string refused = "json: document refused: ";
  const Case cases[] = {
      {"[[[]]]", ""},
      {"[[[[]]]]", refused + "nested deeper than 3 levels"},
      {R"({"a":{"b":{}}})", ""},
      {R"({"a":{"b":{"c":{}}}})", refused + "nested deeper than 3 levels"},
      {"[1,2,3,4,5,6,7,8,9]", ""},  // the array and nine numbers: ten values
      {"[1,2,3,4,5,6,7,8,9,0]", refused + "more than 10 values"},
      {R"({"a":1,"b":2,"c":3,"d":4,"e":5})", refused + "more than 10 values"},  // member names count
      {R"({"a":1,"b":2,"c":3,"d":4})", ""},
      {R"(["abcde"])", ""},
      {R"(["abcdef"])", refused + "a text of more than 5 bytes"},
      {R"({"abcdef":1})", refused + "a text of more than 5 bytes"},
      {"[1,", "[json.exception.parse_error.101] parse error at line 1, column 4"},
      {"[1] x", "[json.exception.parse_error.101]"},
      {"", "[json.exception.parse_error.101]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = ParseBounded(c.text, small);
    if (c.error.empty()) {
      ASSERT_TRUE(doc.has_value()) << doc.error().Text();
      EXPECT_EQ(doc->dump(), nlohmann::json::parse(c.text).dump());
    } else {
      ASSERT_FALSE(doc.has_value()) << doc->dump();
      EXPECT_EQ(doc.error().Text().rfind(c.error, 0), 0u) << doc.error().Text();
    }
  }
  // The first value only: what follows is not read.
  auto first = ParseBounded(R"({"a":"b"} trailing [[[[[[)", small, Extent::kFirstValue);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ((*first)["a"], "b");
}

// Replies just under the 16 MiB cap on service replies that would become trees of hundreds of
// megabytes are refused at their bound, and the largest valid replies are far inside them.
TEST(ParseBounded, ReplyLimits) {
  std::string deep(16 << 20, '[');
  auto d = ParseBounded(deep);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Text(), "json: document refused: nested deeper than 32 levels");

  std::string keys = "{";
  for (int i = 0; i < 1400000; i++) keys += "\"" + std::to_string(i) + "\":0,";
  keys.back() = '}';
  auto k = ParseBounded(keys);
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().Text(), "json: document refused: more than 100000 values");

  auto t = ParseBounded("[\"" + std::string((1 << 20) + 1, 'x') + "\"]");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Text(), "json: document refused: a text of more than 1048576 bytes");

  // A per-host configuration of every option with long values, a parameter-store page of ten
  // parameters of the largest size.
  nlohmann::json config = nlohmann::json::object();
  for (int i = 0; i < 1000; i++) config["option-" + std::to_string(i)] = std::string(4096, 'v');
  EXPECT_TRUE(ParseBounded(config.dump()).has_value());
  nlohmann::json page = {{"NextToken", std::string(2048, 't')}, {"Parameters", nlohmann::json::array()}};
  for (int i = 0; i < 10; i++) {
    page["Parameters"].push_back({{"Name", "/agents/db/" + std::string(2000, 'n')},
                                  {"Value", std::string(8192, 'v')},
                                  {"Type", "SecureString"},
                                  {"Version", 3},
                                  {"LastModifiedDate", 1.7e9},
                                  {"ARN", "arn:aws:ssm:eu-west-1:123456789012:parameter/agents/db/x"},
                                  {"DataType", "text"},
                                  {"Selector", nullptr},
                                  {"SourceResult", nullptr}});
  }
  EXPECT_TRUE(ParseBounded(page.dump()).has_value());
}

}  // namespace
}  // namespace zr::platform::json
