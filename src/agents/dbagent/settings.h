#pragma once
// Process-wide settings of the query metrics, sampling and tag subsystem. The options are
// registered and parsed once by ConfigInit on the main task; the driver then fills the sets and
// the derived values. Afterwards the loops only read them, without a lock. DisableTagging is the
// exception: the metrics task alone switches it on at run time.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "config/values.h"

namespace zr::agents::dbagent {

// The largest size a sketch can be built for; sizing options above it are refused.
inline constexpr int64_t kMaxSketchSize = 1048588;
// Largest max-avg-digest-rate whose tag-rate sketch, max(slots, int(2 x rate) x 60), can be built.
inline constexpr double kMaxAvgDigestRate = 8738;

using TagNameSet = std::unordered_map<std::string, bool>;

// Options of ConfigInit, in registration order; their defaults are in OptionTable (options.h).
extern bool LicenseFlag;                     // license
extern bool HelpSecretFlag;                  // help-secret
extern int LogLevelFlag;                     // log-level
extern bool DisableTagging;                  // disable-tagging; the metrics task may switch it on
extern bool DisableDbMetrics;                // disable-db-metrics; the driver may set it
extern bool DisableUserMetrics;              // disable-user-metrics; the driver may set it
extern bool DisableCallerMetrics;            // disable-caller-metrics; the driver may set it
extern uint64_t HostID;                      // host-id, required non-zero
extern bool DigestMetrics;                   // digest-metrics: digits of database keys become '?'
extern bool DigestHexInObjectNames;          // digest-hex-in-object-names
extern config::StringSlice DigestStopwords;  // digest-stopwords
extern int64_t MaxSampleSlots;               // max-sample-slots, at most kMaxSketchSize
extern int64_t MaxTagSlots;                  // max-tag-slots, at most kMaxSketchSize
extern config::StringSlice TagDenylist;      // tag-denylist and tag-blacklist
extern config::StringSlice TagAllowlist;     // tag-allowlist
extern bool EnableQueryTags;                 // enable-query-tags
extern bool DryRun;                          // dry-run
extern double MaxAvgDigestRate;              // max-avg-digest-rate, finite, 0 to kMaxAvgDigestRate
extern bool EnableCardinalityMetrics;        // enable-cardinality-metrics: accepted, unread
extern int64_t MaxCardinalitySlots;          // max-cardinality-slots: accepted, unread
extern double SampleInterval;                // sample-interval, in seconds
extern double SampleMinFamilyTime;           // sample-min-family-time, in seconds
extern int64_t SampleRateLimit;              // sample-rate-limit, at most kMaxSketchSize
extern int64_t MaxSampleLength;              // max-sample-length; clamped by the driver
extern int64_t MaxImportantSampleLength;     // max-important-sample-length; clamped by the driver
extern std::string QueryLog;                 // query-log

// Filled by the driver from TagAllowlist and TagDenylist at start-up.
extern TagNameSet TagAllowlistSet;
extern TagNameSet TagDenylistSet;

// Set by the entry point and the driver before any loop starts.
extern std::string AgentMetricName;       // "zr_pgsql_query": the agent kind in "agents.<name>." metrics
extern std::string DbType;                // "pgsql": the protocol word of error metric names
extern uint64_t SubsampleFactor;          // scale of counts under connection subsampling (1; 0 past 2^63)
extern bool SendSqlBytes;                 // send-sql-bytes (false), registered by the entry point
extern bool AutolimitDigestRate;          // autolimit-digest-rate (true), registered by the driver
extern std::string MetricsAgentName;      // metrics-agent-name ("queryagent")
extern config::StringChoose SupportIPv6;  // support-ipv6: "auto", "false" or "true"
extern std::unordered_map<uint64_t, bool> DebugQueryIDs;  // debug-queries, filled by the driver

// The loops' settings from the options above, once they are parsed and the driver has filled its
// values; the loops read only what they are given.
struct MetricsSettings;
struct TagSettings;
MetricsSettings MetricsSettingsFromOptions();
TagSettings TagSettingsFromOptions();

// Query tags the metrics loop could not offer because the tag channel was full, since start.
uint64_t RefusedQueryTags();

}  // namespace zr::agents::dbagent
