/*
 * Describes every driver option once, as a table of rows. Each row binds a field of Options, or a
 * variable of another package passed in ExternalVars, to a flag name, help text, default and
 * optional range, clamp, hidden or sensitive marks. The table is rebuilt for each use: the Options
 * constructor resets fields to the defaults, RegisterOptions registers it on the configuration
 * record, and config.cc's CheckLimits and ConfigInit run its range checks and clamps. Rows hold
 * pointers into the Options they were built over, so a table is usable only while that object
 * lives.
 */
#include "agents/snifferagent/options.h"

#include <climits>

#include "agents/proto/utils/lru.h"
#include "core/digest/settings.h"
#include "platform/gofmt/gofmt.h"

namespace zr::agents::snifferagent {

namespace {

// The largest uint32 value, used as the upper bound for max-conn.
constexpr int64_t kU32 = 4294967295LL;
constexpr int64_t kI32 = 2147483647LL;  // libpcap takes 32-bit values
// VLAN levels: each level repeats the whole filter once more, so the BPF program grows with the
// level count (about 50 instructions a level for one binding; the kernel takes 4096 at most, and
// libpcap's optimiser needs minutes for a thousand levels). Frames carry one or two tags (802.1Q,
// 802.1ad), rarely three.
constexpr int64_t kMaxVlanLevel = 8;
constexpr int64_t kMaxVlanID = 4095;  // 12 bits; libpcap refuses larger ids
// log-max-size is in MB; the file is rotated at that many million bytes.
constexpr int64_t kMaxLogMegabytes = INT64_MAX / 1000000;

}  // namespace

// Resets every field bound in the table to its default; the empty ExternalVars passes no pointers
// to other packages' variables.
Options::Options() { config::Reset(OptionTable(*this, {})); }

// One Options object for the process, built with its defaults on the first call.
Options& Opts() {
  static Options o;
  return o;
}

// Builds a new vector on every call, so each caller gets rows bound to the o and ext it passes.
// The constructor and CheckLimits pass an empty ExternalVars, while RegisterOptions passes the one
// ConfigInit fills. Rows appear in registration order, grouped as the fields of Options are.
std::vector<config::Option> OptionTable(Options& o, const ExternalVars& ext) {
  using config::Row;
  using StringSlice = config::StringSlice;
  using Duration = platform::flag::Duration;
  // The default prefixes are copied into a StringSlice, so digest-pfx-collapse defaults to all of
  // DefaultCollapsibleIdPrefixes, in their order.
  const StringSlice collapse(std::vector<std::string>(core::digest::DefaultCollapsibleIdPrefixes.begin(),
                                                      core::digest::DefaultCollapsibleIdPrefixes.end()));
  // Rows with Range are bounds that CheckLimits enforces at start-up, while max-digest-length has
  // a Clamp that ConfigInit applies instead. Worked bounds: capture-subsampling 0..8 caps the
  // subsample factor at 2^8 = 256; log-max-size within INT64_MAX / 1000000 keeps ConfigInit's
  // multiplication by 1000000 inside int64; log-max-backups fits the int cast ConfigInit makes;
  // and max-query-slots stops at the LRU capacity because the audit filter is sized by it too.
  return {
      // API, network and service links.
      Row(&o.api_token, "api-token", "The token to use for API communications").Default("").Sensitive(),
      Row(&o.api_uri, "api-uri", "The URI of the Zorvane API").Default(kDefaultAPIURI),
      Row(&o.proxy_uri, "proxy-uri", "The URI for a http, https or socks5 proxy").Default("").Sensitive(),
      Row(&o.override_os_certs, "override-os-certs",
          "Use embedded CA certificates instead of the ones supplied by the OS")
          .Default(false)
          .Hidden(),
      Row(&o.skip_certs, "skip-certs",
          "Make TLS accept any certificate presented by the server and any host name in that certificate")
          .Default(false)
          .Hidden(),
      Row(&o.fetch_config, "fetch-config", "Fetch configuration from, and report it to, the API")
          .Default(true)
          .Hidden(),
      Row(&o.aggr_uri, "aggr-uri", "The URI of the Zorvane zr-aggregator agent")
          .Default(StringSlice{"{RUNDIR}/zorvane/zr-aggregator/ipc.gob", "127.0.0.1:8034"}),
      Row(&o.aggr_bin_proto, "aggr-bin-proto", "Use the binary protocol when sending to zr-aggregator").Default(true),
      Row(&o.run_dir, "run-dir", "Base run directory for Zorvane's agents").Default("/var/run/zorvane"),
      Row(ext.metrics_agent_name, "metrics-agent-name", "Metrics agent name, used for IPC (->querysamples, <-conndata)")
          .Hidden(),
      Row(&o.mysql_metrics_uri, "mysql-metrics-uri", "The URI of the Zorvane zr-mysql-metrics agent (DEPRECATED)")
          .Default("")
          .Hidden(),
      // Capture.
      Row(&o.binding, "binding", "This is a list of comma separated bind strings as seen in /proc/net/tcp").Default(""),
      Row(&o.binding_add_interfaces, "binding-add-interfaces",
          "Comma separated additional bind strings formatted as interfaceRegex:port")
          .Default("")
          .Hidden(),
      Row(ext.support_ipv6, "support-ipv6", "Enable support for capturing IPv6 packets"),
      Row(&o.capture_device, "capture-device", "device to listen on; 'any' will listen on all in Linux").Default(""),
      Row(&o.dump_file, "dump-file", "Read from this tcpdump file").Default("").Hidden(),
      Row(&o.pcap_helper, "pcap-helper",
          "Fully qualified filename of the pcap helper binary for unprivileged operation")
          .Default(""),
      Row(&o.capture_mode, "capture-mode", "Mode to use in TCP sniffer: AUTO, ASYNC or SYNC").Default("sync").Hidden(),
      Row(&o.capture_buflen, "capture-buflen", "Buffer size, in bytes, for the packet sniffer")
          .Default(8388608)
          .Range(0, kI32),
      Row(&o.capture_snaplen, "capture-snaplen", "Maximum snapshot length to capture").Default(65552).Range(0, kI32),
      Row(&o.capture_timeout, "capture-timeout", "Maximum time to wait before emptying capture buffer")
          .Default(0)
          .Range(0, kI32),
      Row(&o.vlan_level, "vlan-level", "Support this many VLAN tags in a packet").Default(0).Range(0, kMaxVlanLevel),
      Row(&o.vlan_id, "vlan-id", "The first VLAN header should match this id").Default(0).Range(0, kMaxVlanID),
      // The connection list indexes its nodes in 32 bits.
      Row(&o.max_conn, "max-conn", "Track at most this many connections").Default(8000).Range(1, kU32),
      Row(&o.capture_subsampling, "capture-subsampling",
          "Capture one connection in 2**n. Default 2**0 = 1, so all connections")
          .Default(0)
          .Hidden()
          .Range(0, 8),
      Row(&o.subsample_scaling, "subsample-scaling", "Adjust stats to subsampling frequency").Default(true).Hidden(),
      Row(&o.stream_length_limit, "stream-length-limit",
          "Max. number of packets to track per stream per connection. (To cap memory/gc)")
          .Default(400),
      Row(ext.tag_with_conn_id_level, "tag-with-conn-id-level", "Tag each query with its connection id").Hidden(),
      // Logging, files and runner.
      Row(&o.log_type, "log-type", "Output type for logging (file|syslog|stderr)").Default("file"),
      Row(&o.log_dir, "log-dir", "Directory where this program will write its log (for --log-type=file)")
          .Default("/var/log/zorvane/"),
      Row(&o.log_max_size, "log-max-size", "Max. size (in MB) for the log; zero to disable rotation")
          .Default(50)
          .Range(-kMaxLogMegabytes, kMaxLogMegabytes),
      // The log file counts backups in an int.
      Row(&o.log_max_backups, "log-max-backups", "Max. number of logs to keep (0=infinite)")
          .Default(5)
          .Range(INT_MIN, INT_MAX),
      Row(&o.lock_dir, "lock-dir", "Directory where this program will write its lock file")
          .Default("/var/lock/zorvane"),
      Row(&o.pid_dir, "pid-dir", "Directory where this program will write its PID file").Default("/var/run").Hidden(),
      Row(&o.profiling, "profiling",
          "Profile this agent with the built-in pprof profiler and upload one profile per period: type/interval, "
          "e.g. cpu/30s")
          .Default("")
          .Hidden(),
      Row(&o.query_log_buffer_size, "query-log-buffer-size", "Buffer size, in bytes, for the query log.")
          .Default(4096)
          .Hidden(),
      Row(&o.num_procs, "num-procs", "Maximum number of processors running the agent's threads at once (CPU affinity)")
          .Default(1),
      Row(&o.robust_rate, "robust-rate", "Maximum permitted panics per second").Default(1).Hidden().AtLeast(0),
      Row(&o.robust_timeout, "robust-timeout", "Maximum permitted time for exceeding --robust-rate")
          .Default(std::chrono::seconds(5))
          .Hidden()
          .AtLeast(Duration(0)),
      Row(&o.block_fanout, "block-fanout",
          "If set, don't let the fanout task drop query events when the downstream channel is full.")
          .Default(false)
          .Hidden(),
      Row(&o.sample_batch_size, "sample-batch-size", "DEPRECATED").Default(0).Hidden(),
      // Sampling, digests and tags.
      Row(&o.disable_sampling, "disable-sampling", "Do not take full-text samples of queries").Default(false),
      Row(&o.dyn_sample_text, "dyn-sample-text",
          "Allow dynamically enabling full query sampling when instructed by supervisor")
          .Default(false),
      Row(&o.query_obfuscation, "query-obfuscation",
          platform::gofmt::Sprintf("Obfuscate SQL: %d=raw, %d=digest, %d=checksum", 0, 1, 2))
          .Default(0),
      Row(&o.max_digest_length, "max-digest-length",
          "Max length of query text to be digested (values below 1 or above 65000 mean 65000)")
          .Default(2048)
          .Clamp(1, 65000, 65000),
      Row(&o.digest_pfx_collapse, "digest-pfx-collapse",
          "List of comma separated prefixes that trigger aggresive digesting of the rest of the identifier")
          .Default(collapse),
      // The digest queue and the audit filter bound their known digests.
      Row(&o.max_query_slots, "max-query-slots", "Max number of query digests to remember")
          .Default(20000)
          .Range(1, proto::utils::kMaxLruCapacity),
      Row(&o.digest_queue_size, "digest-queue-size",
          "The number of query digests to queue for sending to the api at a time. If more queries than this are seen "
          "in a second they will be discarded, and we will try to send the digest the next time we see the query.")
          .Default(500)
          .Range(1, 1000000),
      Row(ext.autolimit_digest_rate, "autolimit-digest-rate", "Automatically set digest levels to limit digest rate")
          .Hidden(),
      Row(&o.query_whitelist_pattern, "query-whitelist-pattern",
          "Regular expression describing the queries that should be sampled. If not specified defaults to all "
          "queries. Operates independently of query-blacklist-pattern.")
          .Default(""),
      Row(&o.query_blacklist_pattern, "query-blacklist-pattern",
          "Regular expression describing the queries that should not be sampled. If not specified defaults to no "
          "queries. Operates independently of query-whitelist-pattern.")
          .Default(""),
      Row(&o.query_audit_pattern, "query-audit-pattern",
          "Regular expression describing the queries that should be audited. Queries that match this pattern will be "
          "sampled at the first occurrence.")
          .Default("")
          .Hidden(),
      Row(&o.enable_audit_first_filter, "enable-audit-first-filter", "Enable the audit-first query sample filter")
          .Default(false)
          .Hidden(),
      Row(&o.debug_queries, "debug-queries", "csv list of query ids to debug").Default(""),
      Row(&o.query_comment_pattern, "query-comment-pattern", "DEPRECATED").Default("").Hidden(),
  };
}

// Hide runs before Register. ConfigInit calls this after cfg.Init and before dbagent::ConfigInit,
// which registers the two hidden names.
void RegisterOptions(config::Config& cfg, Options& o, const ExternalVars& ext) {
  // The metrics options register these two; the driver's usage text leaves them out.
  cfg.Hide("query-log", "max-sample-length");
  // A fresh table is built here, so the registered rows point at this o and at the variables of
  // the ext passed in.
  config::Register(cfg, OptionTable(o, ext));
}

}  // namespace zr::agents::snifferagent
