#include "agents/dbagent/settings.h"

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

}  // namespace zr::agents::dbagent
