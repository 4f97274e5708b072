// The configuration pass of a real process: the probe program parses its own command line and
// environment; version, help and help-json end it with status 0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "testing/child.h"

namespace zr::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Vars = std::map<std::string, std::optional<std::string>>;

// The probe path is prepended as argv[0]; args holds only what follows it.
zr::testing::RunResult Probe(std::vector<std::string> args, Vars env = {}) {
  args.insert(args.begin(), ZR_CONFIG_PROBE);
  // Only the test's own ZR_ and AWS_ variables reach the probe.
  std::vector<std::string> clean;
  // A ZR_ or AWS_ entry passes only when the test names it in env. Other entries pass unchanged,
  // so the runner's own configuration variables cannot leak into a case.
  for (const auto& e : zr::testing::EnvWith(env)) {
    const bool ours = e.starts_with("ZR_") || e.starts_with("AWS_");
    // Without '=', find gives npos and the whole entry is taken as the name.
    const std::string name = e.substr(0, e.find('='));
    if (!ours || env.contains(name)) clean.push_back(e);
  }
  return zr::testing::Run(args, clean);
}

// name -> {value, source, sensitive} from the probe's listing.
std::map<std::string, std::vector<std::string>> Listing(const std::string& out) {
  // Each line holds tab-separated fields: name, value, source, sensitive flag.
  std::map<std::string, std::vector<std::string>> m;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::istringstream ls(line);
    for (std::string part; std::getline(ls, part, '\t');) f.push_back(part);
    while (f.size() < 4) f.push_back("");
    // A later line with the same name replaces the earlier one.
    m[f[0]] = {f[1], f[2], f[3]};
  }
  return m;
}

TEST(Probe, CommandLineSource) {
  // The command line wins over the environment for max-conn (10 against 20). Both the single-dash
  // and double-dash forms are accepted.
  auto r = Probe({"-max-conn", "10", "--dry-run", "-tag-blacklist=a,b", "-slow-query-time=2m", "rest", "-log-dir=/x"},
                 {{"ZR_LOG_DIR", "/env"}, {"ZR_MAX_CONN", "20"}, {"ZR_API_TOKEN", "t"}});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  auto m = Listing(r.out);
  EXPECT_EQ(m["max-conn"], (std::vector<std::string>{"10", "cmdline", "0"}));
  EXPECT_EQ(m["dry-run"], (std::vector<std::string>{"true", "cmdline", "0"}));
  // The value given as -tag-blacklist is listed under tag-denylist.
  EXPECT_EQ(m["tag-denylist"], (std::vector<std::string>{"a,b", "cmdline", "0"}));
  // "2m" is listed in its formatted duration form, "2m0s".
  EXPECT_EQ(m["slow-query-time"], (std::vector<std::string>{"2m0s", "cmdline", "0"}));
  // Parsing stopped at "rest": -log-dir=/x was not taken, the environment's value was.
  EXPECT_EQ(m["log-dir"], (std::vector<std::string>{"/env", "environ", "0"}));
  // The sensitive flag is "1", yet the listing still shows the value itself.
  EXPECT_EQ(m["api-token"], (std::vector<std::string>{"t", "environ", "1"}));
}

TEST(Probe, ErrorsEndWithStatusOne) {
  auto r = Probe({"-max-conn=x"});
  EXPECT_EQ(r.exit_status, 1);
  // Stderr must match exactly, including the trailing newline.
  EXPECT_EQ(r.err, "invalid value \"x\" for flag -max-conn: parse error\n");
  r = Probe({"-config-file=/nonexistent/a.json"});
  EXPECT_EQ(r.exit_status, 1);
  // A configuration file that does not exist is an error of its own, reported with the path.
  EXPECT_EQ(r.err, "open /nonexistent/a.json: no such file or directory\n");
}

// Both -version and -build-version end the run with status 0.
TEST(Probe, VersionAndBuildVersion) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      // Printed before any later source is read: the named file would otherwise fail the parse.
      {{"-max-conn=10", "-version", "-config-file=/nonexistent/a.json"}, "zr-test-agent version 1.2.3\n"},
      {{"--version=true", "-build-version"}, "zr-test-agent version 1.2.3\n"},
      {{"-build-version"}, "built by the tests; rev 0123456789abcdef0123456789abcdef01234567\n"},
  };
  for (const auto& c : cases) {
    // ZR_CONFIG_FILE names a missing file in every case, so status 0 shows that the run ended
    // before that file was read.
    auto r = Probe(c.args, {{"ZR_CONFIG_FILE", "/nonexistent/b.json"}});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(Probe, HelpTexts) {
  auto help = Probe({"-help"}, {{"ZR_MAX_CONN", "77"}, {"ZR_PROXY_URI", "http://user:pw@proxy"}});
  ASSERT_EQ(help.exit_status, 0) << help.err;
  EXPECT_THAT(help.out, ::testing::StartsWith("zr-test-agent is a test agent for the configuration library\n\n"));
  // Current values after every source.
  EXPECT_THAT(help.out, HasSubstr("\n  -max-conn                    \"77\"\n"));
  EXPECT_THAT(help.out, HasSubstr("\n  -proxy-uri                   \"<sensitive>\"\n"));
  // No part of the credential may appear anywhere in the help text.
  EXPECT_THAT(help.out, Not(HasSubstr("pw@")));
  EXPECT_THAT(help.out, Not(HasSubstr("-dry-run")));

  auto h = Probe({"-h"}, {{"ZR_MAX_CONN", "77"}, {"ZR_PROXY_URI", "http://user:pw@proxy"}});
  EXPECT_EQ(h.exit_status, 0);
  // -h produces exactly the same text as -help.
  EXPECT_EQ(h.out, help.out);

  // Given together with -help, help-json still decides the output.
  for (const auto& args : {std::vector<std::string>{"-help-json"}, std::vector<std::string>{"-help", "--help-json"}}) {
    auto j = Probe(args);
    ASSERT_EQ(j.exit_status, 0) << j.err;
    // The output must be a single JSON document followed by a newline.
    ASSERT_TRUE(j.out.ends_with("}\n"));
    // ordered_json keeps members in written order, which front() relies on.
    auto doc = nlohmann::ordered_json::parse(j.out);
    EXPECT_EQ(doc["name"], "zr-test-agent");
    EXPECT_EQ(doc["version"], "1.2.3");
    EXPECT_EQ(doc.front(), "zr-test-agent");  // members in order: name first
    // Neither h nor build-version may appear as an option in the JSON listing.
    for (const auto& o : doc["options"]) {
      EXPECT_NE(o["name"], "h");
      EXPECT_NE(o["name"], "build-version");
    }
  }
}

}  // namespace
}  // namespace zr::config
