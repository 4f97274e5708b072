/*
 * Builds the fixed agent template and the option set shared by the configuration tests.
 * TestTemplate supplies a name, version, synopsis, two config paths and an environment prefix.
 * RegisterTestOptions then hides and marks names on the Config and binds each TestOptions field,
 * so parsing writes values straight into the struct. Bind and Add receive field addresses, so the
 * struct must outlive the Config's use of them. Call it after Config::Init and before Parse.
 */
#include "config/testing_options.h"

namespace zr::config::testset {

Template TestTemplate() {
  Template t;
  t.Name = "zr-test-agent";
  t.Version = "1.2.3";
  t.Synopsis = "a test agent for the configuration library";
  // Two comma-separated paths, neither of which exists, so no file can feed values into a test.
  t.ConfigFile = "/nonexistent/zr-test-agent.conf,/nonexistent/global.conf";
  t.EnvPrefix = "ZR";
  t.BuildVersion = "built by the tests; rev 0123456789abcdef0123456789abcdef01234567";
  return t;
}

void RegisterTestOptions(Config& cfg, TestOptions& o) {
  // Hiding tag-blacklist but not tag-denylist keeps only that spelling of the alias pair out of
  // the short usage; the usage tests expect exactly these five names plus h and build-version to
  // be hidden.
  cfg.Hide("dry-run", "robust-rate", "metrics-agent-name", "tag-blacklist", "digest-stopwords");
  // Marked names print as "<sensitive>" in the current-value table of UsageText instead of their
  // parsed value.
  cfg.MarkSensitive("api-token", "proxy-uri");
  auto& fs = cfg.Flags();
  fs.Bind(&o.max_conn, "max-conn", "Track at most this many connections");
  fs.Bind(&o.host_id, "host-id", "The host id");
  fs.Bind(&o.max_prep_stmts, "max-prep-stmts", "Maximum number of prepared statements to keep track of per connection");
  fs.Bind(&o.log_max_size, "log-max-size", "Max. size (in MB) for the log; zero to disable rotation");
  fs.Bind(&o.log_dir, "log-dir", "Directory where this program will write its log (for --log-type=file)");
  fs.Bind(&o.api_token, "api-token", "The token to use for API communications");
  fs.Bind(&o.proxy_uri, "proxy-uri", "The URI for a http, https or socks5 proxy");
  fs.Bind(&o.binding, "binding", "This is a list of comma separated bind strings as seen in /proc/net/tcp");
  fs.Bind(&o.protect, "digest-protect-regexp", "When digesting, protect literals that match the regexp");
  fs.Bind(&o.agent_name, "metrics-agent-name", "Metrics agent name, used for IPC (->querysamples, <-conndata)");
  fs.Bind(&o.dry_run, "dry-run", "Do not send anything");
  fs.Bind(&o.fetch_config, "fetch-config", "Fetch configuration from, and report it to, the API");
  fs.Bind(&o.robust_rate, "robust-rate", "Maximum permitted panics per second");
  fs.Bind(&o.max_avg_digest_rate, "max-avg-digest-rate", "Maximum average rate of new digests");
  fs.Bind(&o.big_rate, "big-rate", "A rate shown in exponent form");
  fs.Bind(&o.slow_query_time, "slow-query-time", "If response time is higher than slow-query-time, flag query as Slow");
  fs.Bind(&o.rtime_warn, "rtime-warn", "If response time is higher than rtime-warn, log extra debug");
  // Var takes the StringChoose object itself rather than an address; the object parses and prints
  // its own word.
  fs.Var(o.support_ipv6, "support-ipv6", "Enable support for capturing IPv6 packets");
  fs.Var(o.strip_select, "strip-select-columns", "When digesting, strip columns from SELECT [SELECT..FROM]");
  cfg.Add(&o.aggr_uri, "aggr-uri", "The URI of the Zorvane zr-aggregator agent");
  // Both names bind the same list, so either spelling on the command line fills tag_denylist.
  cfg.Add(&o.tag_denylist, "tag-denylist", "List of tag names to ignore");
  cfg.Add(&o.tag_denylist, "tag-blacklist", "List of tag names to ignore");
  cfg.Add(&o.digest_stopwords, "digest-stopwords", "Cut digests after these words");
}

}  // namespace zr::config::testset
