#pragma once
// The driver's options: service API and network, capture, logging and files, the runner, and
// the sampling, digest and tag settings it wires into the other subsystems.
#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/table.h"
#include "config/values.h"
#include "platform/flag/flag.h"

namespace zr::agents::snifferagent {

inline constexpr const char* kDefaultAPIURI = "https://api.zorvane.com";

// Every field starts at its default from the option table.
struct Options {
  Options();

  // API, network and service links.
  std::string api_token;
  std::string api_uri;
  std::string proxy_uri;
  bool override_os_certs{};
  bool skip_certs{};
  bool fetch_config{};
  config::StringSlice aggr_uri;
  bool aggr_bin_proto{};
  std::string run_dir;
  std::string mysql_metrics_uri;
  // Capture.
  std::string binding;
  std::string binding_add_interfaces;
  std::string capture_device;
  std::string dump_file;
  std::string pcap_helper;
  std::string capture_mode;
  int64_t capture_buflen{};
  int64_t capture_snaplen{};
  int64_t capture_timeout{};
  int64_t vlan_level{};
  int64_t vlan_id{};
  int64_t max_conn{};
  uint64_t capture_subsampling{};
  bool subsample_scaling{};
  int64_t stream_length_limit{};
  // Logging, files and runner.
  std::string log_type;
  std::string log_dir;
  int64_t log_max_size{};
  int64_t log_max_backups{};
  std::string lock_dir;
  std::string pid_dir;
  std::string profiling;
  int64_t query_log_buffer_size{};
  int64_t num_procs{};
  double robust_rate{};
  platform::flag::Duration robust_timeout{};
  bool block_fanout{};
  int64_t sample_batch_size{};
  // Sampling, digests and tags.
  bool disable_sampling{};
  bool dyn_sample_text{};
  int64_t query_obfuscation{};
  int64_t max_digest_length{};
  config::StringSlice digest_pfx_collapse;
  int64_t max_query_slots{};
  int64_t digest_queue_size{};
  std::string query_whitelist_pattern;
  std::string query_blacklist_pattern;
  std::string query_audit_pattern;
  bool enable_audit_first_filter{};
  std::string debug_queries;
  std::string query_comment_pattern;
};

// Variables of other packages that driver options write.
struct ExternalVars {
  config::StringChoose* support_ipv6 = nullptr;  // support-ipv6
  std::string* metrics_agent_name = nullptr;     // metrics-agent-name
  bool* autolimit_digest_rate = nullptr;         // autolimit-digest-rate
  uint64_t* tag_with_conn_id_level = nullptr;    // tag-with-conn-id-level
};

// The process's driver options.
Options& Opts();

// The driver's option table over o and the variables of ext (a null one is left out), in
// registration order.
std::vector<config::Option> OptionTable(Options& o, const ExternalVars& ext);

// Registers the table on cfg (whose option set exists), and hides query-log and
// max-sample-length, which the metrics options register.
void RegisterOptions(config::Config& cfg, Options& o, const ExternalVars& ext);

}  // namespace zr::agents::snifferagent
