#pragma once
// The driver's options: service API and network, capture, logging and files, the runner, and
// the sampling, digest and tag settings it wires into the other subsystems.
#include <cstdint>
#include <string>

#include "config/config.h"
#include "config/values.h"
#include "platform/flag/flag.h"

namespace zr::agents::snifferagent {

inline constexpr const char* kDefaultAPIURI = "https://api.zorvane.com";

struct Options {
  // API, network and service links.
  std::string api_token;
  std::string api_uri = kDefaultAPIURI;
  std::string proxy_uri;
  bool override_os_certs = false;
  bool skip_certs = false;
  bool fetch_config = true;
  config::StringSlice aggr_uri{"{RUNDIR}/zorvane/zr-aggregator/ipc.gob", "127.0.0.1:8034"};
  bool aggr_bin_proto = true;
  std::string run_dir = "/var/run/zorvane";
  std::string mysql_metrics_uri;
  // Capture.
  std::string binding;
  std::string binding_add_interfaces;
  std::string capture_device;
  std::string dump_file;
  std::string pcap_helper;
  std::string capture_mode = "sync";
  int64_t capture_buflen = 8388608;
  int64_t capture_snaplen = 65552;
  int64_t capture_timeout = 0;
  int64_t vlan_level = 0;
  int64_t vlan_id = 0;
  int64_t max_conn = 8000;
  uint64_t capture_subsampling = 0;
  bool subsample_scaling = true;
  int64_t stream_length_limit = 400;
  // Logging, files and runner.
  std::string log_type = "file";
  std::string log_dir = "/var/log/zorvane/";
  int64_t log_max_size = 50;
  int64_t log_max_backups = 5;
  std::string lock_dir = "/var/lock/zorvane";
  std::string pid_dir = "/var/run";
  std::string profiling;
  int64_t query_log_buffer_size = 4096;
  int64_t num_procs = 1;
  double robust_rate = 1;
  platform::flag::Duration robust_timeout = std::chrono::seconds(5);
  bool block_fanout = false;
  int64_t sample_batch_size = 0;
  // Sampling, digests and tags.
  bool disable_sampling = false;
  bool dyn_sample_text = false;
  int64_t query_obfuscation = 0;
  int64_t max_digest_length = 2048;
  config::StringSlice digest_pfx_collapse;
  int64_t max_query_slots = 20000;
  int64_t digest_queue_size = 500;
  std::string query_whitelist_pattern;
  std::string query_blacklist_pattern;
  std::string query_audit_pattern;
  bool enable_audit_first_filter = false;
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

// Hides the hidden names, registers the 55 options on cfg (whose option set exists) and marks
// api-token and proxy-uri sensitive.
void RegisterOptions(config::Config& cfg, Options& o, const ExternalVars& ext);

}  // namespace zr::agents::snifferagent
