#include "agents/snifferagent/snifferagent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/dbagent/settings.h"
#include "agents/proto/tcp/sniffer/devices.h"
#include "agents/queryagent/filter/audit/audit.h"
#include "agents/queryagent/filter/audit_first/audit_first.h"
#include "agents/queryagent/filter/debug_queries/debug_queries.h"
#include "agents/queryagent/sampler.h"
#include "agents/queryagent/samples.h"
#include "core/digest/digest.h"
#include "platform/net/ip.h"
#include "testing/golden.h"
#include "testing/log_lines.h"

namespace zr::agents::snifferagent {
namespace {

TEST(DebugQueries, Table) {
  struct Case {
    std::string text;
    std::vector<uint64_t> want;
  };
  const Case cases[] = {
      {"123 00000000000000ff", {123, 255}},
      {"1,2", {1, 2}},  // commas separate as the usage text says
      {"1, 2,,3", {1, 2, 3}},
      {"0", {}},
      {"0000000000000010", {10}},  // all decimal digits: read as decimal
      {"abc", {}},                 // hexadecimal but not 16 digits
      {"ffffffffffffffff", {0xffffffffffffffffULL}},
      {"18446744073709551616", {}},
      {"  7   ", {7}},
      {"000000000000000000000007", {7}},  // leading zeros at any length, as strconv reads them
      {"00000000000000000000000000ff", {}},
  };
  for (const Case& c : cases) {
    auto got = parseDebugQueries(c.text);
    std::vector<uint64_t> ids;
    for (auto& [id, on] : got) {
      EXPECT_TRUE(on);
      ids.push_back(id);
    }
    EXPECT_THAT(ids, ::testing::UnorderedElementsAreArray(c.want)) << c.text;
  }
}

// The WARN line shows the error of the hexadecimal reading: a syntax error at the first digit
// outside the base, a range error at the first that overflows, whichever comes first, and
// "<nil>" when the reading succeeded but the part was 0 or not 16 digits long.
TEST(DebugQueries, WarningShowsTheHexadecimalReadingsError) {
  const std::pair<std::string, std::string> cases[] = {
      {"0", "<nil>"},
      {"abc", "<nil>"},
      {"0000000000000000000001f", "<nil>"},
      {"xyz", "strconv.ParseUint: parsing \"xyz\": invalid syntax"},
      {"18446744073709551616", "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
      {"ffffffffffffffffffz", "strconv.ParseUint: parsing \"ffffffffffffffffffz\": value out of range"},
      {"fffz", "strconv.ParseUint: parsing \"fffz\": invalid syntax"},
  };
  for (const auto& [part, why] : cases) {
    zr::testing::LogLines lines(log::INFO);
    EXPECT_TRUE(parseDebugQueries(part).empty()) << part;
    EXPECT_EQ(lines.Texts("WARN"),
              std::vector<std::string>{"debugQueries(" + part + ") parsing error for [" + part + "]: " + why});
  }
}

const std::string kLongRunDir = "/" + std::string(100, 'r');

TEST(CheckLimits, FirstOutOfRangeNamesOptionValueAndRange) {
  struct Case {
    std::function<void(Options&)> set;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {[](Options&) {}, std::nullopt},
      {[](Options& o) { o.max_conn = 0; }, "max-conn=0 is outside 1..4294967295"},
      {[](Options& o) { o.max_conn = 4294967296; }, "max-conn=4294967296 is outside 1..4294967295"},
      {[](Options& o) { o.max_conn = 4294967295; }, std::nullopt},
      // The digest queue and the audit filter take at most 2^30 - 1 known digests.
      {[](Options& o) { o.max_query_slots = 0; }, "max-query-slots=0 is outside 1..1073741823"},
      {[](Options& o) { o.max_query_slots = 1073741823; }, std::nullopt},
      {[](Options& o) { o.max_query_slots = 1073741824; }, "max-query-slots=1073741824 is outside 1..1073741823"},
      {[](Options& o) { o.max_query_slots = 4294967295; }, "max-query-slots=4294967295 is outside 1..1073741823"},
      {[](Options& o) { o.digest_queue_size = -1; }, "digest-queue-size=-1 is outside 1..1000000"},
      {[](Options& o) { o.digest_queue_size = 1000001; }, "digest-queue-size=1000001 is outside 1..1000000"},
      {[](Options& o) { o.capture_subsampling = 9; }, "capture-subsampling=9 is outside 0..8"},
      {[](Options& o) { o.capture_subsampling = 8; }, std::nullopt},
      {[](Options& o) { o.capture_buflen = -1; }, "capture-buflen=-1 is outside 0..2147483647"},
      {[](Options& o) { o.capture_snaplen = 2147483648; }, "capture-snaplen=2147483648 is outside 0..2147483647"},
      {[](Options& o) { o.capture_timeout = -5; }, "capture-timeout=-5 is outside 0..2147483647"},
      {[](Options& o) { o.robust_rate = -0.5; }, "robust-rate=-0.5 is outside 0 and above"},
      {[](Options& o) { o.robust_timeout = std::chrono::seconds(-1); }, "robust-timeout=-1s is outside 0s and above"},
      // Values the sniffers and the log file would cut to int, or that would overflow.
      {[](Options& o) { o.vlan_level = 8; }, std::nullopt},
      {[](Options& o) { o.vlan_level = 4294967297; }, "vlan-level=4294967297 is outside 0..8"},
      {[](Options& o) { o.vlan_level = -1; }, "vlan-level=-1 is outside 0..8"},
      {[](Options& o) { o.vlan_id = 4095; }, std::nullopt},
      {[](Options& o) { o.vlan_id = 4096; }, "vlan-id=4096 is outside 0..4095"},
      {[](Options& o) { o.vlan_id = -4294967295; }, "vlan-id=-4294967295 is outside 0..4095"},
      {[](Options& o) { o.log_max_size = 9223372036854; }, std::nullopt},
      {[](Options& o) { o.log_max_size = -1; }, std::nullopt},  // no rotation, like 0
      {[](Options& o) { o.log_max_size = 9223372036855; },
       "log-max-size=9223372036855 is outside -9223372036854..9223372036854"},
      {[](Options& o) { o.log_max_size = INT64_MIN; },
       "log-max-size=-9223372036854775808 is outside -9223372036854..9223372036854"},
      {[](Options& o) { o.log_max_backups = 2147483648; },
       "log-max-backups=2147483648 is outside -2147483648..2147483647"},
      {[](Options& o) { o.log_max_backups = -2147483649; },
       "log-max-backups=-2147483649 is outside -2147483648..2147483647"},
      // A ".." would create directories beside the one named.
      {[](Options& o) { o.lock_dir = "/run/lock/x/../zorvane"; },
       "lock-dir=/run/lock/x/../zorvane is refused: the path has a \"..\" component"},
      {[](Options& o) { o.lock_dir = "../lock"; }, "lock-dir=../lock is refused: the path has a \"..\" component"},
      {[](Options& o) { o.lock_dir = "/run/lock/..x/y../"; }, std::nullopt},
      // The metrics-agent socket must fit a UNIX socket address.
      {[](Options& o) { o.run_dir = "/" + std::string(60, 'r'); }, std::nullopt},
      {[](Options& o) { o.run_dir = kLongRunDir; },
       "run-dir=" + kLongRunDir + " is refused: the metrics-agent socket " +
           queryagent::MetricsSocketPath(kLongRunDir, dbagent::MetricsAgentName, dbagent::HostID) +
           " is longer than 107 bytes"},
      {[](Options& o) { o.profiling = "cpu/30s"; }, std::nullopt},
      {[](Options& o) { o.profiling = "cpu/10ms"; },
       "profiling=cpu/10ms is refused: prof: period in option 'cpu/10ms' is below 1s"},
      {[](Options& o) { o.profiling = "disk/30s"; },
       "profiling=disk/30s is refused: prof: bad profile type in option 'disk/30s'"},
      // Step order: the first bad option wins.
      {[](Options& o) {
         o.digest_queue_size = 0;
         o.max_conn = 0;
       },
       "max-conn=0 is outside 1..4294967295"},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    Options o;
    cases[i].set(o);
    EXPECT_EQ(CheckLimits(o), cases[i].want) << i;
  }
  // The metrics options' sketch sizes: the tag sketch refuses a negative size, and so does the
  // audit-first filter's sketch (elsewhere a negative size means "off").
  struct SketchCase {
    int64_t tagSlots, sampleSlots;
    bool auditFirst;
    std::optional<std::string> want;
  };
  const SketchCase sketches[] = {
      {0, -1, false, std::nullopt},
      {-1, 7500, false, "max-tag-slots=-1 is outside 0..1048588"},
      {1000000, -1, true, "max-sample-slots=-1 is outside 0..1048588 (enable-audit-first-filter)"},
  };
  const int64_t tags = dbagent::MaxTagSlots, samples = dbagent::MaxSampleSlots;
  for (const SketchCase& c : sketches) {
    dbagent::MaxTagSlots = c.tagSlots;
    dbagent::MaxSampleSlots = c.sampleSlots;
    Options o;
    o.enable_audit_first_filter = c.auditFirst;
    EXPECT_EQ(CheckLimits(o), c.want) << c.tagSlots << " " << c.sampleSlots;
  }
  dbagent::MaxTagSlots = tags;
  dbagent::MaxSampleSlots = samples;
}

// Local paths, and the transport's proxy and certificate check (built before the per-host
// configuration arrives), are each skipped with a WARN line.
TEST(PerHostConfiguration, LocalOnlyOptionsAreSkipped) {
  std::map<std::string, std::string> v = {
      {"pcap-helper", "/tmp/x"},   {"dump-file", "/tmp/y"}, {"query-log", "/q"},
      {"log-dir", "/l"},           {"lock-dir", "/k"},      {"run-dir", "/r"},
      {"metrics-agent-name", "m"}, {"skip-certs", "true"},  {"proxy-uri", "http://p.example:3128"},
      {"max-conn", "12"},          {"log-level", "6"}};
  zr::testing::LogLines lines(log::INFO);
  DropLocalOnlyOptions(v);
  EXPECT_EQ(v, (std::map<std::string, std::string>{{"max-conn", "12"}, {"log-level", "6"}}));
  const auto warned = lines.Texts("WARN");
  for (const char* name : {"skip-certs", "proxy-uri", "log-dir"}) {
    EXPECT_THAT(warned,
                ::testing::Contains(std::string("per-host configuration may not set ") + name + "; value skipped"));
  }
}

// Every digester option of the parsed command line reaches the settings the digester is given.
TEST(DigestSettingsFromOptions, EveryDigesterOptionIsCarried) {
  const config::StringSlice stopwords = dbagent::DigestStopwords, deny = dbagent::TagDenylist,
                            allow = dbagent::TagAllowlist;
  const std::string delimiters = core::digest::tagDelimiters.Value();
  Options o;
  o.max_digest_length = 40;
  ASSERT_TRUE(o.digest_pfx_collapse.Set("pre_,x_"));
  ASSERT_TRUE(dbagent::DigestStopwords.Set("from"));
  ASSERT_TRUE(dbagent::TagDenylist.Set("uuid,app"));
  ASSERT_TRUE(dbagent::TagAllowlist.Set("user"));
  ASSERT_TRUE(core::digest::tagDelimiters.Set(":;"));
  const core::digest::Settings s = DigestSettingsFromOptions(o);
  dbagent::DigestStopwords = stopwords;
  dbagent::TagDenylist = deny;
  dbagent::TagAllowlist = allow;
  ASSERT_TRUE(core::digest::tagDelimiters.Set(delimiters));

  EXPECT_EQ(s.maxQueryLength, 40);
  EXPECT_EQ(s.collapsibleIdPrefixes(), (std::vector<std::string>{"pre_", "x_"}));
  EXPECT_EQ(s.stopwords, (std::vector<std::string>{"from"}));
  EXPECT_EQ(s.tagLists->Denylisted(), (core::digest::TagSet{"uuid", "app"}));
  EXPECT_EQ(s.tagLists->Allowlisted(), (core::digest::TagSet{"user"}));
  EXPECT_EQ(s.tagDelimiters, ":;");
  // The options read afterwards change nothing in settings already made.
  std::string q = "select pre_1 from t";
  EXPECT_EQ(core::digest::Digest(s, q, core::digest::SqlDigestFlags::pgsql).digest, "select pre_? from");
}

TEST(RedactURI, NoCredentialsInTheBanner) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://api.zorvane.com", "https://api.zorvane.com"},
      {"https://user:pass@api.example:8443/v", "https://api.example:8443/v"},
      {"https://tok@h/p?x=a@b", "https://h/p?x=a@b"},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactURI(in), want) << in;
}

TEST(ParseIfaceBinding, InvalidEntriesAddNothing) {
  for (const char* text : {"eth0", ":5432", "lo:", "lo:0", "lo:65535", "lo:65536", "lo:x"}) {
    EXPECT_TRUE(parseIfaceBinding(text, true).empty()) << text;
  }
}

// Valid entries against a table of interfaces: addresses in the order listed, IPv6 in brackets
// only when asked for, repeats once, the port as written after trimming (leading zeros too).
TEST(ParseIfaceBinding, BindsOfMatchingInterfaces) {
  using platform::net::Interface;
  using platform::net::IPNet;
  auto net = [](const char* ip, int len) { return IPNet{*platform::net::ParseIP(ip), len}; };
  auto env = proto::tcp::sniffer::detail::SystemNetEnv();
  env.interfaces = [net] {
    return Result<std::vector<Interface>>(std::vector<Interface>{
        {1, "lo", platform::net::FlagUp | platform::net::FlagLoopback, {net("127.0.0.1", 8)}},
        {2, "eth0", platform::net::FlagUp, {net("10.0.0.5", 24), net("2001:db8::5", 64)}},
        {3, "eth1", platform::net::FlagUp, {net("10.0.0.5", 24), net("192.168.1.9", 24)}},
    });
  };
  env.addrs = [](const Interface& i) -> Result<std::vector<IPNet>> { return i.Addrs; };
  proto::tcp::sniffer::detail::SetNetEnvForTest(env);
  struct Case {
    std::string text;
    bool ipv6;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"eth:5432", true, {"10.0.0.5:5432", "[2001:db8::5]:5432", "192.168.1.9:5432"}},
      {"eth:5432", false, {"10.0.0.5:5432", "192.168.1.9:5432"}},
      {" eth1 : 6432 ,eth0:6432", true, {"10.0.0.5:6432", "192.168.1.9:6432", "[2001:db8::5]:6432"}},
      {"eth1:0000000000000000000005432",
       false,
       {"10.0.0.5:0000000000000000000005432", "192.168.1.9:0000000000000000000005432"}},
      {"lo:5432,nomatch:5432,(:5432", true, {}},
      {"eth1:x,eth1:1", false, {"10.0.0.5:1", "192.168.1.9:1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseIfaceBinding(c.text, c.ipv6), c.want) << c.text;
  proto::tcp::sniffer::detail::SetNetEnvForTest(proto::tcp::sniffer::detail::SystemNetEnv());
}

// The driver's options on an option set of their own, the other packages' variables at their
// defaults.
struct DriverOptionSet {
  DriverOptionSet() {
    cfg.Init();
    RegisterOptions(cfg, o, ExternalVars{&ipv6, &agentName, &autolimit, &tagLevel});
  }
  config::Config cfg{config::Template{"zr-pgsql-query", "1.8.429", "", "", "ZR", "", ""}};
  Options o;
  config::StringChoose ipv6 = config::NewStringChoose("auto", {"false", "true"});
  std::string agentName = "zr-pgsql-metrics";
  bool autolimit = true;
  uint64_t tagLevel = 0;
};

TEST(DriverOptions, GoldenUsageAndHelpJSON) {
  DriverOptionSet set;
  config::Config& cfg = set.cfg;
  ASSERT_TRUE(cfg.Parse({"-api-token", "s3cret"}).has_value());
  const std::string usage = cfg.UsageText(false);
  const std::string all = cfg.UsageText(true);
  EXPECT_THAT(usage, ::testing::HasSubstr("\"<sensitive>\""));
  EXPECT_THAT(usage, ::testing::Not(::testing::HasSubstr("s3cret")));
  for (const char* hidden : {"-robust-rate=", "-dump-file=", "-profiling=", "-metrics-agent-name="}) {
    EXPECT_THAT(usage, ::testing::Not(::testing::HasSubstr(hidden))) << hidden;
    EXPECT_THAT(all, ::testing::HasSubstr(hidden)) << hidden;
  }
  EXPECT_THAT(usage, ::testing::HasSubstr("values below 1 or above 65000 mean 65000"));
  auto json = cfg.UsageJSONText(true, false);
  EXPECT_THAT(json, ::testing::HasSubstr("\"zr-pgsql-metrics\""));
  EXPECT_THAT(json, ::testing::HasSubstr("\"8388608\""));
  EXPECT_THAT(json, ::testing::HasSubstr("\"5s\""));
  // Refused values.
  config::Config c2(config::Template{"x", "1", "", "", "ZR", "", ""});
  c2.Init();
  Options o2;
  config::StringChoose ipv6b = config::NewStringChoose("auto", {"false", "true"});
  RegisterOptions(c2, o2, ExternalVars{&ipv6b, nullptr, nullptr, nullptr});
  auto refusedWord = c2.Parse({"-support-ipv6=yes"});
  ASSERT_FALSE(refusedWord.has_value());
  EXPECT_THAT(refusedWord.error().Text(), ::testing::HasSubstr("value not allowed"));
  config::Config c3(config::Template{"x", "1", "", "", "ZR", "", ""});
  c3.Init();
  Options o3;
  RegisterOptions(c3, o3, ExternalVars{});
  auto refusedList = c3.Parse({"-aggr-uri="});
  ASSERT_FALSE(refusedList.has_value());
  EXPECT_THAT(refusedList.error().Text(), ::testing::HasSubstr("empty list"));
  config::Config c4(config::Template{"x", "1", "", "", "ZR", "", ""});
  c4.Init();
  Options o4;
  RegisterOptions(c4, o4, ExternalVars{});
  ASSERT_TRUE(c4.Parse({"-aggr-uri=,a,,"}).has_value());
  EXPECT_EQ(o4.aggr_uri.Values(), std::vector<std::string>{"a"});
}

// The driver's options as a user sees them, pinned whole: the usage text without and with hidden
// options, the help JSON (as -help-json prints it) and the indented help JSON with hidden
// options. A current value from the command line shows; a sensitive one never does.
TEST(DriverOptions, UsageTextsAndHelpJSONAreGolden) {
  DriverOptionSet set;
  config::Config& cfg = set.cfg;
  ASSERT_TRUE(
      cfg.Parse({"-api-token", "s3cret", "-proxy-uri=socks5://u:pw@127.0.0.1:1080", "-max-conn=12"}).has_value());
  const std::string dir = std::string(ZR_SOURCE_DIR) + "/src/agents/snifferagent/testdata/";
  const std::string usage = cfg.UsageText(false), all = cfg.UsageText(true);
  const std::string json = cfg.UsageJSONText(false, false), allJSON = cfg.UsageJSONText(true, true);
  zr::testing::CompareGolden(dir + "usage.txt", usage);
  zr::testing::CompareGolden(dir + "usage_all.txt", all);
  zr::testing::CompareGolden(dir + "help.json", json);
  zr::testing::CompareGolden(dir + "help_all_indented.json", allJSON);
  for (const std::string* text : {&usage, &all, &json, &allJSON}) {
    EXPECT_THAT(*text, ::testing::Not(::testing::HasSubstr("s3cret")));
    EXPECT_THAT(*text, ::testing::Not(::testing::HasSubstr("pw@")));
  }
}

// The sampler's extra filters in their order, each only when configured (the debug one always),
// and the pattern filter; a pattern that does not compile ends the process.
TEST(SampleFilters, OrderAndFatalPatterns) {
  struct Case {
    std::string audit;
    bool auditFirst;
    std::string debug, white, black;
    std::vector<std::string> kinds;
    bool pattern;
  };
  auto kind = [](const queryagent::filter::FilterPtr& f) -> std::string {
    if (dynamic_cast<queryagent::filter::audit::AuditFilter*>(f.get())) return "audit";
    if (dynamic_cast<queryagent::filter::auditfirst::AuditFirst*>(f.get())) return "audit-first";
    if (dynamic_cast<queryagent::filter::debug_queries::DebugQueriesFilter*>(f.get())) return "debug";
    if (dynamic_cast<queryagent::filter::DummyFilter*>(f.get())) return "none";
    return "?";
  };
  const Case cases[] = {
      {"", false, "", "", "", {"none"}, false},
      {"secret", true, "42", "", "", {"audit", "audit-first", "debug"}, false},
      {"", false, "7", "", "pg_sleep", {"debug"}, true},
      {"", true, "", "^select", "", {"audit-first", "none"}, true},
  };
  for (const Case& c : cases) {
    Options o;
    o.query_audit_pattern = c.audit;
    o.enable_audit_first_filter = c.auditFirst;
    o.debug_queries = c.debug;
    o.query_whitelist_pattern = c.white;
    o.query_blacklist_pattern = c.black;
    queryagent::SamplePatternFilter = nullptr;
    BuildSampleFilters(o);
    std::vector<std::string> kinds;
    for (const auto& f : queryagent::ExtraSampleFilters) kinds.push_back(kind(f));
    EXPECT_EQ(kinds, c.kinds) << c.audit << "/" << c.debug;
    EXPECT_EQ(queryagent::SamplePatternFilter != nullptr, c.pattern) << c.white << "/" << c.black;
  }
  const struct {
    const char* audit;
    const char* white;
    const char* black;
    const char* message;
  } fatal[] = {
      {"(", "", "", "Invalid audit pattern: "},
      {"", "(", "", "Invalid whitelist pattern: "},
      {"", "", "[z-a]", "Invalid blacklist pattern: "},
  };
  for (const auto& f : fatal) {
    Options o;
    o.query_audit_pattern = f.audit;
    o.query_whitelist_pattern = f.white;
    o.query_blacklist_pattern = f.black;
    EXPECT_EXIT(BuildSampleFilters(o), ::testing::ExitedWithCode(1), f.message);
  }
}

}  // namespace
}  // namespace zr::agents::snifferagent
