#include "agents/dbagent/settings.h"

#include "agents/dbagent/dbagent.h"
#include "agents/dbagent/tags.h"

namespace zr::agents::dbagent {

bool LicenseFlag = false;
bool HelpSecretFlag = false;
int LogLevelFlag = 4;
bool DisableTagging = false;
bool DisableDbMetrics = false;
bool DisableUserMetrics = false;
bool DisableCallerMetrics = false;
uint64_t HostID = 0;
bool DigestMetrics = true;
bool DigestHexInObjectNames = true;
config::StringSlice DigestStopwords;
int64_t MaxSampleSlots = 7500;
int64_t MaxTagSlots = 1000000;
config::StringSlice TagDenylist{"uuid"};
config::StringSlice TagAllowlist;
bool EnableQueryTags = true;
bool DryRun = false;
double MaxAvgDigestRate = 10;
bool EnableCardinalityMetrics = false;
int64_t MaxCardinalitySlots = 0;
double SampleInterval = 360;
double SampleMinFamilyTime = 1;
int64_t SampleRateLimit = 120;
int64_t MaxSampleLength = 4096;
int64_t MaxImportantSampleLength = 16384;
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
