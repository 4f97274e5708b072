#include "agents/snifferagent/options.h"

#include "core/digest/settings.h"
#include "platform/gofmt/gofmt.h"

namespace zr::agents::snifferagent {

Options& Opts() {
  static Options o;
  return o;
}

void RegisterOptions(config::Config& cfg, Options& o, const ExternalVars& ext) {
  o.digest_pfx_collapse = config::StringSlice(std::vector<std::string>(
      core::digest::DefaultCollapsibleIdPrefixes.begin(), core::digest::DefaultCollapsibleIdPrefixes.end()));
  cfg.Hide("override-os-certs", "skip-certs", "fetch-config", "metrics-agent-name", "mysql-metrics-uri",
           "binding-add-interfaces", "dump-file", "capture-mode", "capture-subsampling", "subsample-scaling",
           "tag-with-conn-id-level", "pid-dir", "profiling", "query-log-buffer-size", "robust-rate", "robust-timeout",
           "block-fanout", "sample-batch-size", "autolimit-digest-rate", "query-audit-pattern",
           "enable-audit-first-filter", "query-comment-pattern", "query-log", "max-sample-length");

  cfg.Add(&o.api_token, "api-token", "The token to use for API communications");
  cfg.Add(&o.api_uri, "api-uri", "The URI of the Zorvane API");
  cfg.Add(&o.proxy_uri, "proxy-uri", "The URI for a http, https or socks5 proxy");
  cfg.Add(&o.override_os_certs, "override-os-certs",
          "Use embedded CA certificates instead of the ones supplied by the OS");
  cfg.Add(&o.skip_certs, "skip-certs",
          "Make TLS accept any certificate presented by the server and any host name in that certificate");
  cfg.Add(&o.fetch_config, "fetch-config", "Fetch configuration from, and report it to, the API");
  cfg.Add(&o.aggr_uri, "aggr-uri", "The URI of the Zorvane zr-aggregator agent");
  cfg.Add(&o.aggr_bin_proto, "aggr-bin-proto", "Use the binary protocol when sending to zr-aggregator");
  cfg.Add(&o.run_dir, "run-dir", "Base run directory for Zorvane's agents");
  if (ext.metrics_agent_name) {
    cfg.Add(ext.metrics_agent_name, "metrics-agent-name",
            "Metrics agent name, used for IPC (->querysamples, <-conndata)");
  }
  cfg.Add(&o.mysql_metrics_uri, "mysql-metrics-uri", "The URI of the Zorvane zr-mysql-metrics agent (DEPRECATED)");

  cfg.Add(&o.binding, "binding", "This is a list of comma separated bind strings as seen in /proc/net/tcp");
  cfg.Add(&o.binding_add_interfaces, "binding-add-interfaces",
          "Comma separated additional bind strings formatted as interfaceRegex:port");
  if (ext.support_ipv6) cfg.Add(ext.support_ipv6, "support-ipv6", "Enable support for capturing IPv6 packets");
  cfg.Add(&o.capture_device, "capture-device", "device to listen on; 'any' will listen on all in Linux");
  cfg.Add(&o.dump_file, "dump-file", "Read from this tcpdump file");
  cfg.Add(&o.pcap_helper, "pcap-helper",
          "Fully qualified filename of the pcap helper binary for unprivileged operation");
  cfg.Add(&o.capture_mode, "capture-mode", "Mode to use in TCP sniffer: AUTO, ASYNC or SYNC");
  cfg.Add(&o.capture_buflen, "capture-buflen", "Buffer size, in bytes, for the packet sniffer");
  cfg.Add(&o.capture_snaplen, "capture-snaplen", "Maximum snapshot length to capture");
  cfg.Add(&o.capture_timeout, "capture-timeout", "Maximum time to wait before emptying capture buffer");
  cfg.Add(&o.vlan_level, "vlan-level", "Support this many VLAN tags in a packet");
  cfg.Add(&o.vlan_id, "vlan-id", "The first VLAN header should match this id");
  cfg.Add(&o.max_conn, "max-conn", "Track at most this many connections");
  cfg.Add(&o.capture_subsampling, "capture-subsampling",
          "Capture one connection in 2**n. Default 2**0 = 1, so all connections");
  cfg.Add(&o.subsample_scaling, "subsample-scaling", "Adjust stats to subsampling frequency");
  cfg.Add(&o.stream_length_limit, "stream-length-limit",
          "Max. number of packets to track per stream per connection. (To cap memory/gc)");
  if (ext.tag_with_conn_id_level) {
    cfg.Add(ext.tag_with_conn_id_level, "tag-with-conn-id-level", "Tag each query with its connection id");
  }

  cfg.Add(&o.log_type, "log-type", "Output type for logging (file|syslog|stderr)");
  cfg.Add(&o.log_dir, "log-dir", "Directory where this program will write its log (for --log-type=file)");
  cfg.Add(&o.log_max_size, "log-max-size", "Max. size (in MB) for the log; zero to disable rotation");
  cfg.Add(&o.log_max_backups, "log-max-backups", "Max. number of logs to keep (0=infinite)");
  cfg.Add(&o.lock_dir, "lock-dir", "Directory where this program will write its lock file");
  cfg.Add(&o.pid_dir, "pid-dir", "Directory where this program will write its PID file");
  cfg.Add(&o.profiling, "profiling",
          "Profile this agent with the built-in pprof profiler and upload one profile per period: type/interval, "
          "e.g. cpu/30s");
  cfg.Add(&o.query_log_buffer_size, "query-log-buffer-size", "Buffer size, in bytes, for the query log.");
  cfg.Add(&o.num_procs, "num-procs", "Maximum number of processors running the agent's threads at once (CPU affinity)");
  cfg.Add(&o.robust_rate, "robust-rate", "Maximum permitted panics per second");
  cfg.Add(&o.robust_timeout, "robust-timeout", "Maximum permitted time for exceeding --robust-rate");
  cfg.Add(&o.block_fanout, "block-fanout",
          "If set, don't let the fanout task drop query events when the downstream channel is full.");
  cfg.Add(&o.sample_batch_size, "sample-batch-size", "DEPRECATED");

  cfg.Add(&o.disable_sampling, "disable-sampling", "Do not take full-text samples of queries");
  cfg.Add(&o.dyn_sample_text, "dyn-sample-text",
          "Allow dynamically enabling full query sampling when instructed by supervisor");
  cfg.Add(&o.query_obfuscation, "query-obfuscation",
          platform::gofmt::Sprintf("Obfuscate SQL: %d=raw, %d=digest, %d=checksum", 0, 1, 2));
  cfg.Add(&o.max_digest_length, "max-digest-length",
          "Max length of query text to be digested (values below 1 or above 65000 mean 65000)");
  cfg.Add(&o.digest_pfx_collapse, "digest-pfx-collapse",
          "List of comma separated prefixes that trigger aggresive digesting of the rest of the identifier");
  cfg.Add(&o.max_query_slots, "max-query-slots", "Max number of query digests to remember");
  cfg.Add(&o.digest_queue_size, "digest-queue-size",
          "The number of query digests to queue for sending to the api at a time. If more queries than this are seen "
          "in a second they will be discarded, and we will try to send the digest the next time we see the query.");
  if (ext.autolimit_digest_rate) {
    cfg.Add(ext.autolimit_digest_rate, "autolimit-digest-rate", "Automatically set digest levels to limit digest rate");
  }
  cfg.Add(&o.query_whitelist_pattern, "query-whitelist-pattern",
          "Regular expression describing the queries that should be sampled. If not specified defaults to all "
          "queries. Operates independently of query-blacklist-pattern.");
  cfg.Add(&o.query_blacklist_pattern, "query-blacklist-pattern",
          "Regular expression describing the queries that should not be sampled. If not specified defaults to no "
          "queries. Operates independently of query-whitelist-pattern.");
  cfg.Add(&o.query_audit_pattern, "query-audit-pattern",
          "Regular expression describing the queries that should be audited. Queries that match this pattern will be "
          "sampled at the first occurrence.");
  cfg.Add(&o.enable_audit_first_filter, "enable-audit-first-filter", "Enable the audit-first query sample filter");
  cfg.Add(&o.debug_queries, "debug-queries", "csv list of query ids to debug");
  cfg.Add(&o.query_comment_pattern, "query-comment-pattern", "DEPRECATED");

  cfg.MarkSensitive("api-token", "proxy-uri");
}

}  // namespace zr::agents::snifferagent
