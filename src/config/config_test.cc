#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/testing_options.h"
#include "testing/env.h"
#include "testing/fake_ssm.h"

extern char** environ;

namespace zr::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Vars = std::map<std::string, std::optional<std::string>>;

struct Want {
  std::string value;
  std::string source;
};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's own environment must not leak in.
    std::vector<std::string> names;
    for (char** e = environ; *e; e++) {
      std::string entry(*e);
      if (entry.starts_with("ZR_") || entry.starts_with("AWS_")) names.push_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& n : names) unsetenv(n.c_str());
    char tmpl[] = "/tmp/zr_config.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (const auto& f : files_) unlink(f.c_str());
    rmdir(dir_.c_str());
  }
  std::string File(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    files_.push_back(path);
    return path;
  }
  // A fresh option set whose default files are a.json and b.json of the test directory.
  void Make() {
    cfg_ = std::make_unique<Config>(testset::TestTemplate());
    cfg_->ConfigFile = dir_ + "/a.json," + dir_ + "/b.json";
    opts_ = std::make_unique<testset::TestOptions>();
    cfg_->Init();
    testset::RegisterTestOptions(*cfg_, *opts_);
  }
  void Expect(const std::map<std::string, Want>& want) {
    const CurrentOptions cur = cfg_->CurrentConfig();
    for (const auto& [name, w] : want) {
      ASSERT_TRUE(cur.contains(name)) << name;
      EXPECT_EQ(cur.at(name).Value, w.value) << name;
      EXPECT_EQ(cur.at(name).Source, w.source) << name;
    }
  }

  std::string dir_;
  std::vector<std::string> files_;
  std::unique_ptr<Config> cfg_;
  std::unique_ptr<testset::TestOptions> opts_;
};

struct SourceCase {
  std::string what;
  std::vector<std::string> args;
  Vars env;
  std::string a_json = "";  // first default file; empty: absent
  std::string b_json = "";  // second default file
  std::map<std::string, Want> want;
};

TEST_F(ConfigTest, PrecedenceAndRecordedSources) {
  const SourceCase cases[] = {
      {"args beat files", {"-max-conn", "10"}, {}, R"({"max-conn": 20})", "", {{"max-conn", {"10", "args"}}}},
      {"env beats files", {}, {{"ZR_MAX_CONN", "30"}}, R"({"max-conn": 20})", "", {{"max-conn", {"30", "environ"}}}},
      {"args beat env", {"--max-conn=10"}, {{"ZR_MAX_CONN", "30"}}, "", "", {{"max-conn", {"10", "args"}}}},
      {"refused or unknown env values are ignored",
       {},
       {{"ZR_MAX_CONN", "abc"},
        {"ZR_NO_SUCH_OPTION", "1"},
        {"ZR_RTIME_WARN", "soon"},
        {"ZR_SUPPORT_IPV6", "yes"},
        {"ZR_FETCH_CONFIG", "maybe"}},
       "",
       "",
       {{"max-conn", {"8000", ""}},
        {"rtime-warn", {"1h0m0s", ""}},
        {"support-ipv6", {"auto", ""}},
        {"fetch-config", {"true", ""}}}},
      {"a refused env value leaves the option to the files",
       {},
       {{"ZR_MAX_CONN", "abc"}},
       R"({"max-conn": 20})",
       "",
       {{"max-conn", {"20", "cfgfile"}}}},
      {"empty env value", {}, {{"ZR_LOG_DIR", ""}}, "", "", {{"log-dir", {"", "environ"}}}},
      {"env value types",
       {},
       {{"ZR_SLOW_QUERY_TIME", "250ms"},
        {"ZR_DRY_RUN", "1"},
        {"ZR_HOST_ID", "0x10"},
        {"ZR_ROBUST_RATE", "2.5"},
        {"ZR_STRIP_SELECT_COLUMNS", "always"},
        {"ZR_MAX_PREP_STMTS", "017"},
        {"ZR_LOG_MAX_SIZE", "-1"}},
       "",
       "",
       {{"slow-query-time", {"250ms", "environ"}},
        {"dry-run", {"true", "environ"}},
        {"host-id", {"16", "environ"}},
        {"robust-rate", {"2.5", "environ"}},
        {"strip-select-columns", {"always", "environ"}},
        {"max-prep-stmts", {"15", "environ"}},
        {"log-max-size", {"-1", "environ"}}}},
      {"first file wins",
       {},
       {},
       R"({"binding": "A", "dry-run": true})",
       R"({"binding": "B", "log-dir": "/b", "robust-rate": 0.25, "max-conn": 1000000, "nope": 1})",
       {{"binding", {"A", "cfgfile"}},
        {"dry-run", {"true", "cfgfile"}},
        {"log-dir", {"/b", "cfgfile"}},
        {"robust-rate", {"0.25", "cfgfile"}},
        {"max-conn", {"1000000", "cfgfile"}}}},
      {"an unreadable named file is skipped", {"-config-file", "/"}, {}, "", "", {{"config-file", {"/", "args"}}}},
      {"nothing set",
       {},
       {},
       "",
       "",
       {{"max-conn", {"8000", ""}},
        {"api-token", {"", ""}},
        {"config-file", {dir_ + "/a.json," + dir_ + "/b.json", ""}}}},
      // A refused list value must not empty the list of a lower source or the default.
      {"refused list from env",
       {},
       {{"ZR_AGGR_URI", ","}},
       "",
       "",
       {{"aggr-uri", {"{RUNDIR}/zorvane/zr-aggregator/ipc.gob,127.0.0.1:8034", ""}}}},
      {"refused list from env, list from file",
       {},
       {{"ZR_AGGR_URI", ","}},
       R"({"aggr-uri": "x,,y"})",
       "",
       {{"aggr-uri", {"x,y", "cfgfile"}}}},
      // Two names of one option are one option for the precedence.
      {"alias cannot override a higher source",
       {"-tag-denylist=a"},
       {{"ZR_TAG_BLACKLIST", "b"}},
       R"({"tag-blacklist": "c"})",
       "",
       {{"tag-denylist", {"a", "args"}}, {"tag-blacklist", {"a", "args"}}}},
      {"alias from a file",
       {},
       {},
       R"({"tag-blacklist": "c,d"})",
       "",
       {{"tag-denylist", {"c,d", "cfgfile"}}, {"tag-blacklist", {"c,d", "cfgfile"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zr::testing::ScopedEnv env(c.env);
    Make();
    if (!c.a_json.empty()) File("a.json", c.a_json);
    if (!c.b_json.empty()) File("b.json", c.b_json);
    auto st = cfg_->Parse(c.args);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    Expect(c.want);
    for (const auto& f : files_) unlink(f.c_str());
    files_.clear();
  }
}

struct FailCase {
  std::string what;
  std::vector<std::string> args;
  Vars env;
  std::string a_json;
  std::string err;
  std::map<std::string, Want> want = {};
};

TEST_F(ConfigTest, ParseErrors) {
  const std::string a = dir_ + "/a.json";
  const FailCase cases[] = {
      {"fraction for an integer",
       {},
       {},
       R"({"max-conn": 2.5})",
       R"(invalid value "2.5" for flag -max-conn: parse error)"},
      {"refused text stops the file",
       {},
       {},
       R"({"binding": "b", "max-conn": "x", "slow-query-time": "2s"})",
       R"(invalid value "x" for flag -max-conn: parse error)",
       {{"binding", {"b", "cfgfile"}}, {"slow-query-time", {"1s", ""}}}},
      {"bool in a file",
       {},
       {},
       R"({"dry-run": "maybe"})",
       R"(invalid boolean value "maybe" for -dry-run: parse error)"},
      {"word in a file",
       {},
       {},
       R"({"support-ipv6": "yes"})",
       R"(invalid value "yes" for flag -support-ipv6: value not allowed)"},
      {"empty list in a file",
       {},
       {},
       R"({"aggr-uri": ""})",
       R"(invalid value "" for flag -aggr-uri: empty list)",
       {{"aggr-uri", {"{RUNDIR}/zorvane/zr-aggregator/ipc.gob,127.0.0.1:8034", ""}}}},
      {"not an object", {}, {}, "[1, 2]", a + ": json: cannot unmarshal array into an object of options"},
      {"bad JSON", {}, {}, R"({"max-conn": )", a + ": [json.exception.parse_error.101]"},
      {"named file missing",
       {"-config-file", "/nonexistent/x.json"},
       {},
       "",
       "open /nonexistent/x.json: no such file or directory"},
      {"file named by env missing",
       {},
       {{"ZR_CONFIG_FILE", "/nonexistent/y.json"}},
       "",
       "open /nonexistent/y.json: no such file or directory"},
      {"unknown flag", {"-nope"}, {}, "", "flag provided but not defined: -nope"},
      {"flag without value", {"-max-conn"}, {}, "", "flag needs an argument: -max-conn"},
      {"three dashes", {"---max-conn=1"}, {}, "", "bad flag syntax: ---max-conn=1"},
      {"refused on the command line",
       {"-support-ipv6", "yes"},
       {},
       "",
       R"(invalid value "yes" for flag -support-ipv6: value not allowed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zr::testing::ScopedEnv env(c.env);
    Make();
    if (!c.a_json.empty()) File("a.json", c.a_json);
    auto st = cfg_->Parse(c.args);
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().Text(), ::testing::StartsWith(c.err));
    Expect(c.want);
    for (const auto& f : files_) unlink(f.c_str());
    files_.clear();
  }
}

TEST_F(ConfigTest, EnvPrefixWithEquals) {
  Make();
  cfg_->EnvPrefix = "Z=R";
  auto st = cfg_->Parse({});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "invalid character in environment prefix: '='");
}

TEST_F(ConfigTest, NormalizeEnvironmentNames) {
  Make();
  const std::vector<std::string> entries = {
      "ZR_API_TOKEN=a", "ZR_api_token=b", "ZR_LOG-DIR=/x=y", "ZR_EMPTY=",         "ZR_NOEQUALS",    "zr_lower=1",
      "XZR_OTHER=1",    "ZR=1",           "ZRX_A=1",         "__ZR_SUPERVISOR=1", "ZR_MAX_CONN=10", "ZR_API-TOKEN=c"};
  EXPECT_EQ(cfg_->Normalize(entries), (std::map<std::string, std::string>{
                                          {"api-token", "c"}, {"log-dir", "/x=y"}, {"empty", ""}, {"max-conn", "10"}}));
  cfg_->EnvPrefix = "AGENT";
  EXPECT_EQ(cfg_->Normalize(std::vector<std::string>{"AGENT_HOST_ID=5", "ZR_HOST_ID=6"}),
            (std::map<std::string, std::string>{{"host-id", "5"}}));
}

TEST_F(ConfigTest, PerHostConfigurationAsApiSource) {
  Make();
  ASSERT_TRUE(cfg_->Parse({"-max-conn=10"}).has_value());
  cfg_->SetMultipleWithSource("api", {{"max-conn", "20"},
                                      {"log-dir", "/api"},
                                      {"binding", ""},
                                      {"nope", "x"},
                                      {"support-ipv6", "yes"},
                                      {"host-id", "7"},
                                      {"tag-blacklist", "t"}});
  Expect({{"max-conn", {"10", "args"}},
          {"log-dir", {"/api", "api"}},
          {"binding", {"", "api"}},
          {"support-ipv6", {"auto", ""}},
          {"host-id", {"7", "api"}},
          {"tag-denylist", {"t", "api"}}});
  EXPECT_FALSE(cfg_->CurrentConfig().contains("nope"));
}

TEST_F(ConfigTest, CurrentConfigAndRepeatedInit) {
  Make();
  ASSERT_TRUE(cfg_->Parse({"-api-token", "secret-token", "-h=false"}).has_value());
  CurrentOptions cur = cfg_->CurrentConfig();
  EXPECT_EQ(cur.at("api-token"), (CurrentOption{"secret-token", "args", true}));
  EXPECT_EQ(cur.at("proxy-uri"), (CurrentOption{"", "", true}));
  EXPECT_EQ(cur.at("max-conn"), (CurrentOption{"8000", "", false}));
  EXPECT_EQ(cur.at("h").Source, "args");
  EXPECT_EQ(cur.at("help").Source, "args");
  // Hidden and built-in options are reported too.
  for (const char* name : {"config-file", "parameter-store-prefix", "version", "build-version", "help", "h",
                           "help-json", "dry-run", "tag-blacklist"}) {
    EXPECT_TRUE(cur.contains(name)) << name;
  }
  // A new Init forgets only the sources.
  cfg_->Init();
  EXPECT_TRUE(cfg_->Sources().empty());
  cur = cfg_->CurrentConfig();
  EXPECT_EQ(cur.at("api-token"), (CurrentOption{"secret-token", "", true}));
  EXPECT_NE(cfg_->Flags().Lookup("max-conn"), nullptr);
  EXPECT_THAT(cfg_->UsageText(false), Not(HasSubstr("-dry-run")));
}

TEST_F(ConfigTest, ParameterStore) {
  zr::testing::FakeSsm fake({.token = "session-tok-9", .store_json = R"({
    "/agents/db/": [
      [{"Name": "/agents/db/api-token", "Value": "tok-db"}, {"Name": "/agents/db/max-conn", "Value": "10"}, null,
       {"Name": "/agents/db/", "Value": "too short"}],
      [{"Name": "/agents/db/log-dir", "Value": "/ps/log"}, {"Name": "/agents/db/support-ipv6", "Value": "yes"},
       {"Name": "/agents/db/max-conn", "Value": "99"}, {"Name": "/agents/db/binding", "Value": "ps:1"}]
    ],
    "/agents/other/": [
      [{"Name": "/agents/other/api-token", "Value": "tok-other"}, {"Name": "/agents/other/dry-run"},
       {"Name": "/elsewhere/robust-rate", "Value": "3"}, {"Name": "/agents/other/host-id"},
       {"Name": "/agents/other/fetch-config", "Value": "false"}]
    ]
  })"});
  const Vars aws = {{"AWS_ACCESS_KEY_ID", "AKIDFAKE"},
                    {"AWS_SECRET_ACCESS_KEY", "fake-secret-key"},
                    {"AWS_SESSION_TOKEN", "session-tok-9"},
                    {"AWS_REGION", "eu-west-1"},
                    {"AWS_ENDPOINT_URL_SSM", fake.Endpoint()},
                    {"AWS_CONFIG_FILE", "/nonexistent"},
                    {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent"},
                    {"ZR_BINDING", "env:1"},
                    {"ZR_PARAMETER_STORE_PREFIX", "/agents/db,,/agents/other/"}};
  {
    zr::testing::ScopedEnv env(aws);
    Make();
    File("a.json", R"({"fetch-config": true})");
    auto st = cfg_->Parse({});
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    Expect({{"api-token", {"tok-db", "awsps"}},
            {"max-conn", {"10", "awsps"}},
            {"log-dir", {"/ps/log", "awsps"}},
            {"binding", {"env:1", "environ"}},
            {"support-ipv6", {"auto", ""}},
            {"dry-run", {"false", ""}},
            {"robust-rate", {"1", ""}},
            {"host-id", {"0", ""}},
            {"fetch-config", {"true", "cfgfile"}},
            {"parameter-store-prefix", {"/agents/db,,/agents/other/", "environ"}}});
    EXPECT_THAT(fake.Requests(), ::testing::ElementsAre(
                                     R"({"Path": "/agents/db/", "WithDecryption": true})",
                                     R"({"NextToken": "/agents/db/#1", "Path": "/agents/db/", "WithDecryption": true})",
                                     R"({"Path": "/", "WithDecryption": true})",
                                     R"({"Path": "/agents/other/", "WithDecryption": true})"));
  }
  {
    Vars wrong = aws;
    wrong["AWS_SECRET_ACCESS_KEY"] = "not-the-secret-key";
    zr::testing::ScopedEnv env(wrong);
    Make();
    auto st = cfg_->Parse({});
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().Text(), HasSubstr("api error InvalidSignatureException"));
    EXPECT_THAT(st.error().Text(), Not(HasSubstr("not-the-secret-key")));
    EXPECT_THAT(st.error().Text(), Not(HasSubstr("session-tok-9")));
  }
  {
    Vars no_region = aws;
    no_region["AWS_REGION"] = std::nullopt;
    zr::testing::ScopedEnv env(no_region);
    Make();
    auto st = cfg_->Parse({});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "an AWS region is required, but was not found");
  }
}

}  // namespace
}  // namespace zr::config
