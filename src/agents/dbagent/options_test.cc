// The option pass of a real process: the probe runs ConfigInit over its own command line and
// environment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/child.h"

namespace zr::agents::dbagent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Vars = std::map<std::string, std::optional<std::string>>;

// Runs the probe binary as a child process, with its path put in front of args. The child's
// environment comes from EnvWith(env) and is then filtered.
zr::testing::RunResult Probe(std::vector<std::string> args, Vars env = {}) {
  args.insert(args.begin(), ZR_DBAGENT_PROBE);
  std::vector<std::string> clean;
  // The name is the text before the first '='. An entry with no '=' gets npos from find, so substr
  // keeps the whole entry.
  for (const auto& e : zr::testing::EnvWith(env)) {
    const std::string name = e.substr(0, e.find('='));
    // Entries without the ZR_ prefix are kept, and ZR_ entries are kept only when the caller named
    // them. With env {ZR_HOST_ID: 5}, "ZR_HOST_ID=5" and "PATH=…" stay, while an inherited
    // "ZR_DRY_RUN=true" is dropped. This stops the runner's own ZR_ variables from changing
    // results.
    if (!e.starts_with("ZR_") || env.contains(name)) clean.push_back(e);
  }
  return zr::testing::Run(args, clean);
}

// Turns probe output into a map from name to value, splitting at the first tab. Lines with no tab,
// such as usage text, are skipped, and a repeated name keeps its last value.
std::map<std::string, std::string> Listing(const std::string& out) {
  std::map<std::string, std::string> m;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) m[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return m;
}

TEST(Options, DefaultsWithOnlyAHostID) {
  // The host-id comes only from the environment, so every other value printed is its default.
  // tag-blacklist prints "uuid" because it shares tag-denylist's list.
  auto r = Probe({}, {{"ZR_HOST_ID", "5"}});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  auto m = Listing(r.out);
  const std::map<std::string, std::string> want = {
      {"license", "false"},
      {"help-secret", "false"},
      {"log-level", "4"},
      {"disable-tagging", "false"},
      {"disable-db-metrics", "false"},
      {"disable-user-metrics", "false"},
      {"disable-caller-metrics", "false"},
      {"host-id", "5"},
      {"digest-metrics", "true"},
      {"digest-hex-in-object-names", "true"},
      {"digest-stopwords", ""},
      {"max-sample-slots", "7500"},
      {"tag-delimiters", "= "},
      {"max-tag-slots", "1000000"},
      {"tag-denylist", "uuid"},
      {"tag-blacklist", "uuid"},
      {"tag-allowlist", ""},
      {"enable-query-tags", "true"},
      {"dry-run", "false"},
      {"max-avg-digest-rate", "10"},
      {"enable-cardinality-metrics", "false"},
      {"max-cardinality-slots", "0"},
      {"sample-interval", "360"},
      {"sample-min-family-time", "1"},
      {"sample-rate-limit", "120"},
      {"max-sample-length", "4096"},
      {"max-important-sample-length", "16384"},
      {"query-log", ""},
      {"level", "4"},
  };
  // m[name] yields an empty string for a name the probe never printed. A missing option is
  // therefore caught, except where the expected value is empty (digest-stopwords, tag-allowlist,
  // query-log).
  for (const auto& [name, value] : want) EXPECT_EQ(m[name], value) << name;
}

TEST(Options, HelpTextsAndHiddenList) {
  auto plain = Probe({"--help"});
  EXPECT_EQ(plain.exit_status, 0);
  // Help-secret exits 0 even without a host-id, because ConfigInit leaves before the host-id
  // check.
  auto all = Probe({"--help-secret"});
  EXPECT_EQ(all.exit_status, 0) << "no host-id needed";
  const char* shown[] = {"Logging level (DISABLED, FATAL, ... DEBUG)",
                         "Perform work related to this host ID",
                         "Digest numbers in database/schema/keyspace/table/collection/column/index names",
                         "Digest hex values in object names (disabling only supported in SQL dbs)",
                         "Max number of families to simultaneously keep sample data for",
                         "A 2-character string representing the delimiters between name-value pairs and tags, "
                         "respectively",
                         "Max number of query tags to remember in order to avoid sending duplicates",
                         "List of comma separated tags to be ignored",
                         "List of comma separated tags to be allowed",
                         "Enable collecting and sending query tags to the API",
                         "Maximum number of digests to send on average",
                         "Number of seconds between mandatory sampling (per family)",
                         "Minimum total family time in seconds to consider for sampling",
                         "Minimum seconds between samples",
                         "Max length [truncation] for queries to be sampled",
                         "Max length [truncation] for important queries to be sampled",
                         "CSV file to log queries as they are first seen. Logging is disabled if this parameter is "
                         "empty."};
  // Visible rows' usage texts must appear in both the plain help and the full listing.
  for (const char* t : shown) {
    EXPECT_THAT(plain.out, HasSubstr(t));
    EXPECT_THAT(all.out, HasSubstr(t));
  }
  const char* hidden[] = {"license",
                          "help-secret",
                          "disable-tagging",
                          "disable-db-metrics",
                          "disable-user-metrics",
                          "disable-caller-metrics",
                          "digest-stopwords",
                          "enable-cardinality-metrics",
                          "max-cardinality-slots",
                          "dry-run",
                          "tag-blacklist"};
  // Plain help must not contain the "-name " form of a hidden flag, while the full listing need
  // only contain "-name".
  for (const char* h : hidden) {
    EXPECT_THAT(plain.out, Not(HasSubstr("-" + std::string(h) + " "))) << h;
    EXPECT_THAT(all.out, HasSubstr("-" + std::string(h))) << h;
  }
  // The usage texts of hidden rows, DEPRECATED included, are checked only in the full listing.
  for (const char* t : {"Print the usage terms of this program", "Print all configuration options",
                        "Disable query comment tagging feature", "Disable per-DB metrics for queries",
                        "Disable per-user metrics for queries", "Disable per-host metrics for queries",
                        "List of comma separated words that trigger digest truncation",
                        "If enabled, writes to the API are muted", "DEPRECATED"}) {
    EXPECT_THAT(all.out, HasSubstr(t));
  }
}

TEST(Options, LicenseAndHelpSecret) {
  // listing means the help-secret listing text appears, and terms means the license text appears.
  // The last case shows help-secret winning over license.
  struct Case {
    std::vector<std::string> args;
    bool listing, terms;
  } cases[] = {
      {{"--license"}, false, true},
      {{"--help-secret"}, true, false},
      {{"--help-secret", "--license"}, true, false},
  };
  for (const auto& c : cases) {
    auto r = Probe(c.args);
    EXPECT_EQ(r.exit_status, 0) << c.args.size();
    EXPECT_EQ(r.out.find("zr-pgsql-query usage terms") != std::string::npos, c.terms);
    EXPECT_EQ(r.out.find("Print all configuration options") != std::string::npos, c.listing);
    // If "level\t" is absent, the process exited inside ConfigInit before the probe printed
    // anything.
    EXPECT_EQ(r.out.find("level\t"), std::string::npos) << "ended before the rest";
  }
}

// The cases cover a missing or zero host-id, an unknown flag, a malformed value, and values out of
// range from both the command line and the environment. "--help-secret --bogus" fails because
// parsing runs before any help handling.
TEST(Options, FatalExits) {
  struct Case {
    std::vector<std::string> args;
    Vars env;
    std::string line;
  } cases[] = {
      {{}, {}, "host-id flag required."},
      {{"--host-id=0"}, {}, "host-id flag required."},
      {{"--bogus"}, {{"ZR_HOST_ID", "5"}}, "flag provided but not defined: -bogus"},
      {{"--help-secret", "--bogus"}, {}, "flag provided but not defined: -bogus"},
      {{"--host-id=x"}, {}, "invalid value \"x\" for flag -host-id"},
      {{"--host-id=5", "--max-sample-slots=1048589"},
       {},
       "invalid value \"1048589\" for flag -max-sample-slots: out of range: at most 1048588"},
      {{"--host-id=5", "--max-tag-slots=2000000"}, {}, "for flag -max-tag-slots: out of range: at most 1048588"},
      {{"--host-id=5", "--sample-rate-limit=1048589"}, {}, "for flag -sample-rate-limit: out of range"},
      {{"--host-id=5", "--max-avg-digest-rate=8739"},
       {},
       "for flag -max-avg-digest-rate: out of range: from 0 to 8738"},
      {{"--host-id=5", "--max-avg-digest-rate=NaN"}, {}, "for flag -max-avg-digest-rate: out of range"},
      {{"--host-id=5", "--max-avg-digest-rate=-1"}, {}, "for flag -max-avg-digest-rate: out of range"},
      // Out of range from the environment: refused as on the command line, the variable named.
      {{"--host-id=5"},
       {{"ZR_MAX_SAMPLE_SLOTS", "1048589"}},
       "ZR_MAX_SAMPLE_SLOTS: invalid value \"1048589\" for flag -max-sample-slots: out of range: at most 1048588"},
      {{"--host-id=5"},
       {{"ZR_MAX_AVG_DIGEST_RATE", "1e9"}},
       "ZR_MAX_AVG_DIGEST_RATE: invalid value \"1e9\" for flag -max-avg-digest-rate: out of range: from 0 to 8738"},
  };
  for (const auto& c : cases) {
    auto r = Probe(c.args, c.env);
    EXPECT_EQ(r.exit_status, 1) << c.line;
    // Both output streams are joined, so the test holds whichever stream carries the FATAL line.
    EXPECT_THAT(r.out + r.err, HasSubstr("FATAL")) << c.line;
    EXPECT_THAT(r.out + r.err, HasSubstr(c.line));
  }
}

// The cases check the largest accepted sizes, the denylist alias in both directions, and the log
// level the probe reports.
TEST(Options, SizesAndAliases) {
  struct Case {
    std::vector<std::string> args;
    Vars env;
    std::map<std::string, std::string> want;
  } cases[] = {
      {{"--host-id=5", "--max-sample-slots=1048588", "--max-tag-slots=-1", "--max-avg-digest-rate=8738"},
       {},
       {{"max-sample-slots", "1048588"}, {"max-tag-slots", "-1"}, {"max-avg-digest-rate", "8738"}}},
      {{"--host-id=5", "--tag-blacklist=a,b"}, {}, {{"tag-denylist", "a,b"}, {"tag-blacklist", "a,b"}}},
      {{"--host-id=5", "--tag-denylist=c"}, {}, {{"tag-denylist", "c"}, {"tag-blacklist", "c"}}},
      {{"--host-id=5", "--log-level=6"}, {}, {{"level", "6"}}},
      {{"--host-id=5", "--log-level=99"}, {}, {{"level", "6"}}},  // clamped to 7: DEBUG with sources
  };
  for (const auto& c : cases) {
    auto r = Probe(c.args, c.env);
    // ASSERT stops the case on a nonzero exit and shows stderr, since the map would otherwise be
    // empty and every check would fail without saying why.
    ASSERT_EQ(r.exit_status, 0) << r.err;
    auto m = Listing(r.out);
    for (const auto& [name, value] : c.want) EXPECT_EQ(m[name], value) << name;
  }
}

}  // namespace
}  // namespace zr::agents::dbagent
