/*
 * Checks the usage output against golden files and pins its rules directly: hidden flags appear
 * only in the full listings, sensitive values never leak, long heads wrap, and the JSON keys and
 * scope field follow the listing mode. Each UsageTest builds a Config from the test template,
 * registers the shared options and parses a fixed command line, so current values differ from
 * defaults. A separate test covers a bare Config with every public option hidden and characters
 * that need no JSON escaping.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "config/config.h"
#include "config/testing_options.h"
#include "testing/golden.h"

namespace zr::config {
namespace {

// Golden texts live in testdata/; ZR_UPDATE_GOLDEN=1 rewrites them from the current output.
void CompareGolden(const std::string& name, const std::string& got) {
  testing::CompareGolden(std::string(ZR_SOURCE_DIR) + "/src/config/testdata/" + name, got);
}

class UsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The template's EnvPrefix is ZR, so a ZR_MAX_CONN left in the environment could change
    // max-conn; removing it keeps the parsed 10 as the only source.
    unsetenv("ZR_MAX_CONN");
    cfg_.Init();
    testset::RegisterTestOptions(cfg_, opts_);
    // The token contains a double quote; the usage must still never print it, since the sensitive
    // placeholder replaces it.
    ASSERT_TRUE(cfg_.Parse({"-max-conn=10", "-api-token", "s3cr\"t", "-binding", "127.0.0.1:5432"}).has_value());
  }
  // Both members live as long as the fixture, so the field bindings made in SetUp stay valid
  // through each test body.
  Config cfg_{testset::TestTemplate()};
  testset::TestOptions opts_;
};

TEST_F(UsageTest, GoldenTexts) {
  CompareGolden("usage.txt", cfg_.UsageText(false));
  CompareGolden("usage_all.txt", cfg_.UsageText(true));
  CompareGolden("help.json", cfg_.UsageJSONText(false, false));
  CompareGolden("help_all_indented.json", cfg_.UsageJSONText(true, true));
}

TEST_F(UsageTest, HiddenAndSensitive) {
  const std::string usage = cfg_.UsageText(false);
  const std::string all = cfg_.UsageText(true);
  for (const char* hidden : {"-h=", "-build-version=", "-dry-run=", "-robust-rate=", "-tag-blacklist="}) {
    EXPECT_THAT(usage, ::testing::Not(::testing::HasSubstr(hidden))) << hidden;
    EXPECT_THAT(all, ::testing::HasSubstr(hidden)) << hidden;
  }
  // "api-token" padded to 27 runes plus the separating space gives the 19 spaces before the quoted
  // placeholder.
  EXPECT_THAT(usage, ::testing::HasSubstr("\n  -api-token                   \"<sensitive>\"\n"));
  EXPECT_THAT(usage, ::testing::HasSubstr("\n  -proxy-uri                   \"<sensitive>\"\n"));
  EXPECT_THAT(usage, ::testing::Not(::testing::HasSubstr("s3cr")));
  // The current-value table shows the parsed 10, not the default 8000.
  EXPECT_THAT(usage, ::testing::HasSubstr("\n  -max-conn                    \"10\"\n"));
  // A head longer than 30 characters puts the usage text on the next line, in column 31.
  EXPECT_THAT(usage, ::testing::HasSubstr("  -digest-protect-regexp=\"^\\\"\\t\\\\d+\"\n" + std::string(30, ' ') +
                                          " When digesting"));

  auto doc = nlohmann::json::parse(cfg_.UsageJSONText(false, false));
  std::vector<std::string> names;
  for (const auto& o : doc["options"]) {
    names.push_back(o["name"]);
    // Without all, no option carries scope.
    EXPECT_FALSE(o.contains("scope"));
  }
  EXPECT_THAT(names, ::testing::Not(::testing::Contains("h")));
  EXPECT_THAT(names, ::testing::Not(::testing::Contains("build-version")));
  // help itself stays listed; among the flags the test does not hide itself, only h and
  // build-version are hidden.
  EXPECT_THAT(names, ::testing::Contains("help"));
  auto all_doc = nlohmann::json::parse(cfg_.UsageJSONText(true, false));
  for (const auto& o : all_doc["options"]) {
    // The expected hidden set is the five names RegisterTestOptions hides plus h and
    // build-version.
    EXPECT_EQ(o["scope"], o["name"] == "h" || o["name"] == "build-version" || o["name"] == "dry-run" ||
                                  o["name"] == "robust-rate" || o["name"] == "metrics-agent-name" ||
                                  o["name"] == "tag-blacklist" || o["name"] == "digest-stopwords"
                              ? "hidden"
                              : "public")
        << o["name"];
  }
}

TEST(UsageJSON, EmptySynopsisAndNoOptionsShown) {
  Config cfg(Template{.Name = "x", .Version = "0", .BuildVersion = "b"});
  cfg.Init();
  // Hiding these leaves no public option, so options is an empty array and, with no synopsis, that
  // key is absent.
  cfg.Hide("config-file", "parameter-store-prefix", "version", "help", "help-json");
  EXPECT_EQ(cfg.UsageJSONText(false, false),
            "{\"name\":\"x\",\"version\":\"0\",\"buildVersion\":\"b\",\"options\":[]}\n");
  EXPECT_EQ(cfg.UsageJSONText(false, true),
            "{\n  \"name\": \"x\",\n  \"version\": \"0\",\n  \"buildVersion\": \"b\",\n  \"options\": []\n}\n");
  Config amp(Template{.Name = "<a&b>", .Synopsis = "s"});
  amp.Init();
  // JSON escaping leaves <, & and > as they are, and an empty Version prints as "".
  EXPECT_THAT(amp.UsageJSONText(false, false),
              ::testing::StartsWith("{\"name\":\"<a&b>\",\"version\":\"\",\"synopsis\":\"s\""));
}

}  // namespace
}  // namespace zr::config
