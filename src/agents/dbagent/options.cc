#include "agents/dbagent/options.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "agents/common/fatal.h"
#include "agents/dbagent/settings.h"
#include "core/digest/settings.h"
#include "log/log.h"
#include "platform/flag/flag.h"
#include "platform/gofmt/gofmt.h"
#include "platform/task/task.h"

namespace zr::agents::dbagent {

namespace {

// A sketch size: any integer up to kMaxSketchSize (negative sizes mean "off" where they are read).
// A larger one could never give a sketch, so the option refuses it.
class SizeValue final : public platform::flag::Value {
 public:
  explicit SizeValue(int64_t* p) : p_(p), parse_(&scratch_) {}
  Status Set(std::string_view text) override {
    scratch_ = *p_;
    if (auto st = parse_.Set(text); !st) return st;
    if (scratch_ > kMaxSketchSize) {
      return Err(platform::gofmt::Sprintf("out of range: at most %d", kMaxSketchSize));
    }
    *p_ = scratch_;
    return {};
  }
  std::string String() const override { return std::to_string(*p_); }
  const void* Target() const override { return p_; }

 private:
  int64_t* p_;
  int64_t scratch_ = 0;
  platform::flag::BasicValue<int64_t> parse_;
};

// max-avg-digest-rate: a finite rate from 0 to kMaxAvgDigestRate, for which the tag-rate sketch
// can be built.
class RateValue final : public platform::flag::Value {
 public:
  explicit RateValue(double* p) : p_(p), parse_(&scratch_) {}
  Status Set(std::string_view text) override {
    scratch_ = *p_;
    if (auto st = parse_.Set(text); !st) return st;
    if (!std::isfinite(scratch_) || scratch_ < 0 || scratch_ > kMaxAvgDigestRate) {
      return Err(platform::gofmt::Sprintf("out of range: from 0 to %v", kMaxAvgDigestRate));
    }
    *p_ = scratch_;
    return {};
  }
  std::string String() const override {
    platform::flag::BasicValue<double> show(p_);
    return show.String();
  }
  const void* Target() const override { return p_; }

 private:
  double* p_;
  double scratch_ = 0;
  platform::flag::BasicValue<double> parse_;
};

SizeValue maxSampleSlotsValue(&MaxSampleSlots);
SizeValue maxTagSlotsValue(&MaxTagSlots);
SizeValue sampleRateLimitValue(&SampleRateLimit);
RateValue maxAvgDigestRateValue(&MaxAvgDigestRate);

}  // namespace

void ConfigInit(config::Config& cfg) {
  cfg.Hide("license", "help-secret", "disable-tagging", "disable-db-metrics", "disable-user-metrics",
           "disable-caller-metrics", "digest-stopwords", "enable-cardinality-metrics", "max-cardinality-slots",
           "dry-run", "tag-blacklist");
  auto& fs = cfg.Flags();
  fs.Var(&LicenseFlag, "license", LicenseFlag, "Print the usage terms of this program");
  fs.Var(&HelpSecretFlag, "help-secret", HelpSecretFlag, "Print all configuration options");
  fs.Var(&LogLevelFlag, "log-level", LogLevelFlag,
         platform::gofmt::Sprintf("Logging level (%s, %s, ... %s)", log::LogLevel(0).String(),
                                  log::LogLevel(1).String(), log::LogLevel(6).String()));
  fs.Var(&DisableTagging, "disable-tagging", DisableTagging, "Disable query comment tagging feature");
  fs.Var(&DisableDbMetrics, "disable-db-metrics", DisableDbMetrics, "Disable per-DB metrics for queries");
  fs.Var(&DisableUserMetrics, "disable-user-metrics", DisableUserMetrics, "Disable per-user metrics for queries");
  fs.Var(&DisableCallerMetrics, "disable-caller-metrics", DisableCallerMetrics, "Disable per-host metrics for queries");
  fs.Var(&HostID, "host-id", 0, "Perform work related to this host ID");
  fs.Var(&DigestMetrics, "digest-metrics", DigestMetrics,
         "Digest numbers in database/schema/keyspace/table/collection/column/index names");
  fs.Var(&DigestHexInObjectNames, "digest-hex-in-object-names", DigestHexInObjectNames,
         "Digest hex values in object names (disabling only supported in SQL dbs)");
  cfg.Add(&DigestStopwords, "digest-stopwords", "List of comma separated words that trigger digest truncation");
  fs.Var(maxSampleSlotsValue, "max-sample-slots", "Max number of families to simultaneously keep sample data for");
  cfg.Add(&core::digest::tagDelimiters, "tag-delimiters",
          "A 2-character string representing the delimiters between name-value pairs and tags, respectively");
  fs.Var(maxTagSlotsValue, "max-tag-slots",
         "Max number of query tags to remember in order to avoid sending duplicates");
  cfg.Add(&TagDenylist, "tag-denylist", "List of comma separated tags to be ignored");
  cfg.Add(&TagDenylist, "tag-blacklist", "DEPRECATED");
  cfg.Add(&TagAllowlist, "tag-allowlist", "List of comma separated tags to be allowed");
  fs.Var(&EnableQueryTags, "enable-query-tags", EnableQueryTags, "Enable collecting and sending query tags to the API");
  fs.Var(&DryRun, "dry-run", DryRun, "If enabled, writes to the API are muted");
  fs.Var(maxAvgDigestRateValue, "max-avg-digest-rate", "Maximum number of digests to send on average");
  fs.Var(&EnableCardinalityMetrics, "enable-cardinality-metrics", EnableCardinalityMetrics, "DEPRECATED");
  fs.Var(&MaxCardinalitySlots, "max-cardinality-slots", MaxCardinalitySlots, "DEPRECATED");
  fs.Var(&SampleInterval, "sample-interval", SampleInterval,
         "Number of seconds between mandatory sampling (per family)");
  fs.Var(&SampleMinFamilyTime, "sample-min-family-time", SampleMinFamilyTime,
         "Minimum total family time in seconds to consider for sampling");
  fs.Var(sampleRateLimitValue, "sample-rate-limit", "Minimum seconds between samples");
  fs.Var(&MaxSampleLength, "max-sample-length", MaxSampleLength, "Max length [truncation] for queries to be sampled");
  fs.Var(&MaxImportantSampleLength, "max-important-sample-length", MaxImportantSampleLength,
         "Max length [truncation] for important queries to be sampled");
  fs.Var(&QueryLog, "query-log", QueryLog,
         "CSV file to log queries as they are first seen. Logging is disabled if this parameter is empty.");

  if (auto st = cfg.Parse(); !st) common::Fatalln(1, st.error().Text());
  if (HelpSecretFlag) {
    cfg.Usage(true);
    std::fflush(stdout);
    platform::task::Exit(0);
  }
  if (LicenseFlag) {
    std::fputs(kLicenseText, stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);
    platform::task::Exit(0);
  }
  log::SetLevel(LogLevelFlag);
  if (HostID == 0) common::Fatalln(1, "host-id flag required.");
}

}  // namespace zr::agents::dbagent
