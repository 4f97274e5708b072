/*
 * These tests drive Config through Parse with scripted arguments, an environment that ScopedEnv
 * sets for one case, JSON files in a fresh temporary directory, and a fake SSM endpoint. Each case
 * then checks option value texts and recorded sources through CurrentConfig. Make builds a new
 * option set per case whose default files are a.json and b.json of that directory. Each table loop
 * deletes the files it wrote before the next case, so an absent default stays absent. All cases
 * share SetUp's one directory, which TearDown removes once it is empty.
 */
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

// An empty source means no source set the option.
struct Want {
  std::string value;
  std::string source;
};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's own environment must not leak in.
    std::vector<std::string> names;
    // Names are collected first and unset afterwards, because unsetenv changes environ while it is
    // being walked.
    for (char** e = environ; *e; e++) {
      std::string entry(*e);
      if (entry.starts_with("ZR_") || entry.starts_with("AWS_")) names.push_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& n : names) unsetenv(n.c_str());
    // mkdtemp replaces the X's in place, so the buffer must be writable.
    char tmpl[] = "/tmp/zr_config.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Removes every path in files_, the FIFO included, before the directory, because rmdir only
  // removes an empty directory.
  void TearDown() override {
    for (const auto& f : files_) unlink(f.c_str());
    rmdir(dir_.c_str());
  }
  // Registers the path in files_ so that the case loops and TearDown delete it.
  std::string File(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    files_.push_back(path);
    return path;
  }
  // A fresh option set whose default files are a.json and b.json of the test directory.
  void Make() {
    cfg_ = std::make_unique<Config>(testset::TestTemplate());
    // Set before Init, so this list is config-file's default, as the nothing-set case reports.
    cfg_->ConfigFile = dir_ + "/a.json," + dir_ + "/b.json";
    opts_ = std::make_unique<testset::TestOptions>();
    cfg_->Init();
    testset::RegisterTestOptions(*cfg_, *opts_);
  }
  // Only the listed names are compared; a name missing from CurrentConfig stops the case.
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
  // Every case goes through Parse(args), so the argument source is "args", not "cmdline".
  const SourceCase cases[] = {
      {"args beat files", {"-max-conn", "10"}, {}, R"({"max-conn": 20})", "", {{"max-conn", {"10", "args"}}}},
      {"env beats files", {}, {{"ZR_MAX_CONN", "30"}}, R"({"max-conn": 20})", "", {{"max-conn", {"30", "environ"}}}},
      {"args beat env", {"--max-conn=10"}, {{"ZR_MAX_CONN", "30"}}, "", "", {{"max-conn", {"10", "args"}}}},
      // Other programs share the prefix: a name of no option is theirs.
      {"unknown env names are ignored", {}, {{"ZR_NO_SUCH_OPTION", "1"}}, "", "", {{"max-conn", {"8000", ""}}}},
      {"a refused env value under a command-line value is never read",
       {"-max-conn=10"},
       {{"ZR_MAX_CONN", "abc"}},
       "",
       "",
       {{"max-conn", {"10", "args"}}}},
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
    // The environment lasts for this case only and is in place before Make and Parse read it.
    zr::testing::ScopedEnv env(c.env);
    Make();
    if (!c.a_json.empty()) File("a.json", c.a_json);
    if (!c.b_json.empty()) File("b.json", c.b_json);
    auto st = cfg_->Parse(c.args);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    // Values are compared as the options print them: host-id from 0x10 reads back as 16,
    // max-prep-stmts from 017 as 15, and dry-run from 1 as true.
    Expect(c.want);
    // Removing the files here keeps one case's a.json from being read by the next.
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
  // Options whose state after the failure is checked, such as a value applied before a refusal, or
  // a default that the refused value left alone.
  std::map<std::string, Want> want = {};
};

// Each error must begin with the expected text; values applied before the failure are checked as
// well.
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
      // The environment refuses what the command line refuses, naming the variable as written; the
      // files are not read then.
      {"refused integer in the environment",
       {},
       {{"ZR_MAX_CONN", "abc"}},
       R"({"max-conn": 20})",
       R"(ZR_MAX_CONN: invalid value "abc" for flag -max-conn: parse error)",
       {{"max-conn", {"8000", ""}}}},
      {"refused duration in the environment",
       {},
       {{"ZR_rtime_warn", "soon"}},
       "",
       R"(ZR_rtime_warn: invalid value "soon" for flag -rtime-warn: parse error)"},
      {"refused word in the environment",
       {},
       {{"ZR_SUPPORT-IPV6", "yes"}},
       "",
       R"(ZR_SUPPORT-IPV6: invalid value "yes" for flag -support-ipv6: value not allowed)"},
      {"refused bool in the environment",
       {},
       {{"ZR_FETCH_CONFIG", "maybe"}},
       "",
       R"(ZR_FETCH_CONFIG: invalid boolean value "maybe" for -fetch-config: parse error)"},
      // A refused list value must not empty the list of a lower source or the default.
      {"refused list in the environment",
       {},
       {{"ZR_AGGR_URI", ","}},
       "",
       R"(ZR_AGGR_URI: invalid value "," for flag -aggr-uri: empty list)",
       {{"aggr-uri", {"{RUNDIR}/zorvane/zr-aggregator/ipc.gob,127.0.0.1:8034", ""}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zr::testing::ScopedEnv env(c.env);
    Make();
    if (!c.a_json.empty()) File("a.json", c.a_json);
    auto st = cfg_->Parse(c.args);
    ASSERT_FALSE(st.has_value());
    // StartsWith, because some messages, such as the JSON parser's, go on past the checked text.
    EXPECT_THAT(st.error().Text(), ::testing::StartsWith(c.err));
    // A refused environment value leaves max-conn at 8000 with no source, which shows that the
    // file setting 20 was never read.
    Expect(c.want);
    for (const auto& f : files_) unlink(f.c_str());
    files_.clear();
  }
}

// Only regular files are read, and only up to a size: a device or a FIFO named as a file (or
// planted as a default file) is refused at once instead of being read forever or blocking.
TEST_F(ConfigTest, ConfigFilesAreRegularAndBounded) {
  const std::string fifo = dir_ + "/fifo.json";
  // The FIFO has no writer, so only the non-blocking open lets Parse return at all. It is added to
  // files_ so that TearDown removes it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  files_.push_back(fifo);
  // Padding blanks around an object make a valid file of any size.
  auto padded = [](size_t size) { return "{" + std::string(size - 2, ' ') + "}"; };
  // atLimit is exactly 1048576 bytes and is accepted, since only a larger size is refused;
  // overLimit is one byte more and fails on fstat's size.
  const std::string atLimit = File("limit.json", padded(kMaxConfigFileBytes));
  const std::string overLimit = File("over.json", padded(kMaxConfigFileBytes + 1));
  struct Case {
    std::vector<std::string> args;
    std::string defaults;  // the template's files
    std::optional<std::string> err;
  };
  const Case cases[] = {
      {{"-config-file=/dev/zero"}, "", "/dev/zero: not a regular file"},
      {{"-config-file", fifo}, "", fifo + ": not a regular file"},
      {{}, dir_ + "/absent.json," + fifo, fifo + ": not a regular file"},
      {{"-config-file", overLimit}, "", overLimit + ": larger than 1048576 bytes"},
      {{"-config-file", atLimit}, "", std::nullopt},
  };
  // /dev/zero is a character device. In the defaults case the absent file is skipped and the FIFO
  // after it is still refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + c.defaults);
    Make();
    // Replacing ConfigFile after Make changes only the default list. The config-file flag stays
    // unset, so absent defaults are skipped.
    if (!c.defaults.empty()) cfg_->ConfigFile = c.defaults;
    auto st = cfg_->Parse(c.args);
    if (c.err) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), *c.err);
    } else {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    }
  }
}

// The prefix check runs before the arguments are parsed, so even an empty list fails.
TEST_F(ConfigTest, EnvPrefixWithEquals) {
  Make();
  cfg_->EnvPrefix = "Z=R";
  auto st = cfg_->Parse({});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "invalid character in environment prefix: '='");
}

TEST_F(ConfigTest, NormalizeEnvironmentNames) {
  Make();
  // Later api-token entries overwrite earlier ones, ending at c, and /x=y keeps its inner '='.
  // Entries without '=', in lower case, with another prefix or without the underscore give
  // nothing.
  const std::vector<std::string> entries = {
      "ZR_API_TOKEN=a", "ZR_api_token=b", "ZR_LOG-DIR=/x=y", "ZR_EMPTY=",         "ZR_NOEQUALS",    "zr_lower=1",
      "XZR_OTHER=1",    "ZR=1",           "ZRX_A=1",         "__ZR_SUPERVISOR=1", "ZR_MAX_CONN=10", "ZR_API-TOKEN=c"};
  // Normalize keeps names without checking them against the options, so "empty" appears.
  EXPECT_EQ(cfg_->Normalize(entries), (std::map<std::string, std::string>{
                                          {"api-token", "c"}, {"log-dir", "/x=y"}, {"empty", ""}, {"max-conn", "10"}}));
  // With another prefix, only that prefix's entries count.
  cfg_->EnvPrefix = "AGENT";
  EXPECT_EQ(cfg_->Normalize(std::vector<std::string>{"AGENT_HOST_ID=5", "ZR_HOST_ID=6"}),
            (std::map<std::string, std::string>{{"host-id", "5"}}));
}

TEST_F(ConfigTest, PerHostConfigurationAsApiSource) {
  Make();
  ASSERT_TRUE(cfg_->Parse({"-max-conn=10"}).has_value());
  // Applied after Parse: max-conn keeps its args value, an empty binding still sets binding, the
  // unknown name and the refused support-ipv6 text are dropped without an error, and tag-blacklist
  // sets its alias tag-denylist.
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
  // Names of no option never become entries.
  EXPECT_FALSE(cfg_->CurrentConfig().contains("nope"));
}

TEST_F(ConfigTest, CurrentConfigAndRepeatedInit) {
  Make();
  // -h=false still counts as set, so h and its alias help are both recorded as args.
  ASSERT_TRUE(cfg_->Parse({"-api-token", "secret-token", "-h=false"}).has_value());
  CurrentOptions cur = cfg_->CurrentConfig();
  // CurrentConfig returns a sensitive value's text with the mark set; proxy-uri is marked but
  // unset.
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
  // Values and registrations survive Init; dry-run is reported above yet left out of the usage
  // text.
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
  // The prefix list holds /agents/db without a trailing slash, an empty piece and /agents/other/;
  // the empty piece is queried as "/".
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
    // api-token comes from the first path. max-conn keeps 10 from page one, not 99. binding stays
    // environ. Refused or empty values (support-ipv6, dry-run, host-id) keep their defaults with
    // no source. /elsewhere/robust-rate lies outside the path. fetch-config keeps the file's
    // value.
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
    // Four requests: two pages of /agents/db/, the second carrying the token from the first, then
    // "/" for the empty piece, then /agents/other/.
    EXPECT_THAT(fake.Requests(), ::testing::ElementsAre(
                                     R"({"Path": "/agents/db/", "WithDecryption": true})",
                                     R"({"NextToken": "/agents/db/#1", "Path": "/agents/db/", "WithDecryption": true})",
                                     R"({"Path": "/", "WithDecryption": true})",
                                     R"({"Path": "/agents/other/", "WithDecryption": true})"));
  }
  {
    // With a wrong secret key the store refuses the signature, and the error text must carry
    // neither the secret nor the session token.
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
    // Without a region, loading the AWS configuration fails before any request.
    Vars no_region = aws;
    no_region["AWS_REGION"] = std::nullopt;
    zr::testing::ScopedEnv env(no_region);
    Make();
    auto st = cfg_->Parse({});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "an AWS region is required, but was not found");
  }
}

// A store that never stops paging, or hands out a token again, ends the parse with an error (the
// caller's FATAL line) after a bounded number of requests; so do option values too large to hold.
TEST_F(ConfigTest, HostileParameterStore) {
  // Each page holds one parameter; the fake's paging mode decides which token follows each page.
  const std::string page = R"([{"Name": "/agents/db/max-conn", "Value": "10"}])";
  // Each value stays under the bounded reader's 1 MiB text limit; together they pass the store's cap.
  const std::string big(1000 << 10, 'v');
  std::string bigPages = R"({"/agents/db/": [)";
  // Five pages with one big value each. After four, the kept total is 4*1024000 plus 31 name
  // bytes, 4096031, under 4194304. The fifth adds 1024016, so the read fails on request 5.
  for (const char* name : {"binding", "log-dir", "api-token", "aggr-uri", "digest-stopwords"}) {
    if (bigPages.back() != '[') bigPages += ", ";
    bigPages += R"([{"Name": "/agents/db/)" + std::string(name) + R"(", "Value": ")" + big + R"("}])";
  }
  bigPages += "]}";
  struct Case {
    std::string paging, store;
    std::string err;
    size_t requests;
  };
  // The expected counts follow ReadParameterStore: the repeat check fires on the page whose token
  // was already seen, and the page limit stops at exactly 1000 requests.
  const Case cases[] = {
      {"same", R"({"/agents/db/": [)" + page + "]}",
       "parameter store path /agents/db/: page token repeated after 2 pages", 2},
      {"alternate", R"({"/agents/db/": [)" + page + "," + page + "]}",
       "parameter store path /agents/db/: page token repeated after 3 pages", 3},
      {"endless", R"({"/agents/db/": [)" + page + "]}", "parameter store path /agents/db/: more than 1000 pages",
       kMaxParameterStorePages},
      {"store", bigPages, "parameter store: the option values are larger than 4194304 bytes", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paging);
    // Each case gets its own fake and endpoint, and only these AWS and ZR variables are set.
    zr::testing::FakeSsm fake({.store_json = c.store, .paging = c.paging});
    zr::testing::ScopedEnv env({{"AWS_ACCESS_KEY_ID", "AKIDFAKE"},
                                {"AWS_SECRET_ACCESS_KEY", "fake-secret-key"},
                                {"AWS_REGION", "eu-west-1"},
                                {"AWS_ENDPOINT_URL_SSM", fake.Endpoint()},
                                {"AWS_CONFIG_FILE", "/nonexistent"},
                                {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent"},
                                {"ZR_PARAMETER_STORE_PREFIX", "/agents/db"}});
    Make();
    auto st = cfg_->Parse({});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), c.err);
    // The request count shows that the read stops at the check instead of paging on.
    EXPECT_EQ(fake.Requests().size(), c.requests);
  }
}

}  // namespace
}  // namespace zr::config
