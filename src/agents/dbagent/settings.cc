#include "agents/dbagent/settings.h"

#include "agents/dbagent/dbagent.h"
#include "agents/dbagent/options.h"
#include "agents/dbagent/tags.h"

namespace zr::agents::dbagent {

// The options; each starts from its row's default (OptionTable), set below before main runs.
bool LicenseFlag;
bool HelpSecretFlag;
int LogLevelFlag;
bool DisableTagging;
bool DisableDbMetrics;
bool DisableUserMetrics;
bool DisableCallerMetrics;
uint64_t HostID;
bool DigestMetrics;
bool DigestHexInObjectNames;
config::StringSlice DigestStopwords;
int64_t MaxSampleSlots;
int64_t MaxTagSlots;
config::StringSlice TagDenylist;
config::StringSlice TagAllowlist;
bool EnableQueryTags;
bool DryRun;
double MaxAvgDigestRate;
bool EnableCardinalityMetrics;
int64_t MaxCardinalitySlots;
double SampleInterval;
double SampleMinFamilyTime;
int64_t SampleRateLimit;
int64_t MaxSampleLength;
int64_t MaxImportantSampleLength;
std::string QueryLog;

TagNameSet TagAllowlistSet;
TagNameSet TagDenylistSet;

std::string AgentMetricName;
std::string DbType;
uint64_t SubsampleFactor = 1;
bool SendSqlBytes = false;
bool AutolimitDigestRate = true;
std::string MetricsAgentName = "queryagent";
config::StringChoose SupportIPv6 = config::NewStringChoose("auto", {"false", "true"});
std::unordered_map<uint64_t, bool> DebugQueryIDs;

namespace {

// After every definition above, so the rows write into constructed values; programs and tests
// that never register the options read the same defaults as those that do.
[[maybe_unused]] const bool optionDefaultsSet = (config::Reset(OptionTable()), true);

}  // namespace

MetricsSettings MetricsSettingsFromOptions() {
  MetricsSettings s;
  s.hostID = HostID;
  s.agentMetricName = AgentMetricName;
  s.dbType = DbType;
  s.subsampleFactor = SubsampleFactor;
  s.disableTagging = DisableTagging;
  s.disableDbMetrics = DisableDbMetrics;
  s.disableUserMetrics = DisableUserMetrics;
  s.disableCallerMetrics = DisableCallerMetrics;
  s.digestMetrics = DigestMetrics;
  s.sendSqlBytes = SendSqlBytes;
  s.dryRun = DryRun;
  s.maxSampleSlots = MaxSampleSlots;
  s.maxAvgDigestRate = MaxAvgDigestRate;
  return s;
}

TagSettings TagSettingsFromOptions() {
  TagSettings s;
  s.hostID = HostID;
  s.maxTagSlots = MaxTagSlots;
  s.dryRun = DryRun;
  s.allowlist = TagAllowlistSet;
  s.denylist = TagDenylistSet;
  return s;
}

}  // namespace zr::agents::dbagent
