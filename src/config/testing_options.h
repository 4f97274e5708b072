#pragma once
// The option set the configuration tests and the test probe register: a few options of every
// value type, hidden and sensitive ones, an alias pair and defaults that need quoting.
#include <cstdint>
#include <string>

#include "config/config.h"

namespace zr::config::testset {

struct TestOptions {
  int64_t max_conn = 8000;
  uint64_t host_id = 0;
  unsigned max_prep_stmts = 500;
  int64_t log_max_size = 50;
  std::string log_dir = "/var/log/zorvane/";
  std::string api_token;
  std::string proxy_uri;
  std::string binding;
  std::string protect = "^\"\t\\d+";
  std::string agent_name = "zr-m\xC3\xA9trics";
  bool dry_run = false;
  bool fetch_config = true;
  double robust_rate = 1;
  double max_avg_digest_rate = 10;
  double big_rate = 1e6;
  platform::flag::Duration slow_query_time = std::chrono::seconds(1);
  platform::flag::Duration rtime_warn = std::chrono::hours(1);
  StringChoose support_ipv6 = NewStringChoose("auto", {"false", "true"});
  StringChoose strip_select = NewStringChooseMap({{"false", 0}, {"always", 0x20}, {"on-truncate", 0x40}}, "false");
  StringSlice aggr_uri{"{RUNDIR}/zorvane/zr-aggregator/ipc.gob", "127.0.0.1:8034"};
  StringSlice tag_denylist{"uuid"};
  StringSlice digest_stopwords;
};

// The template of the test agent: its default configuration files do not exist.
Template TestTemplate();

// Registers the options on cfg (after Init), hides some and marks api-token and proxy-uri.
void RegisterTestOptions(Config& cfg, TestOptions& o);

}  // namespace zr::config::testset
