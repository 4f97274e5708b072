/*
 * Builds the table of query-metrics, sampling and tag options, each bound to a process-wide
 * settings variable, and runs the startup option pass over it. ConfigInit registers the table on a
 * Config, parses it, then acts on the results in a fixed order: the help-secret listing, the
 * license text, the log level and the host-id check. Help-secret and license both end the process
 * with status 0 before the host-id check, so neither needs a host-id. A parse failure or a zero
 * host-id ends the process with status 1 through Fatalln.
 */
#include "agents/dbagent/options.h"

#include <cstdio>
#include <string>

#include "agents/common/fatal.h"
#include "agents/dbagent/settings.h"
#include "config/table.h"
#include "core/digest/settings.h"
#include "log/log.h"
#include "platform/gofmt/gofmt.h"
#include "platform/task/task.h"

namespace zr::agents::dbagent {

// Each Row binds a settings variable's address to a flag name and usage text. The chained Default
// sets its starting value, and Hidden keeps the row out of plain --help while help-secret still
// lists it. The rows are registered in the order written here.
std::vector<config::Option> OptionTable() {
  using config::Row;
  // tag-denylist and tag-blacklist point at the same variable, so setting either one changes both.
  // The log-level text is built from the names of levels 0, 1 and 6, giving "DISABLED, FATAL, ...
  // DEBUG" in the help output.
  return {
      Row(&LicenseFlag, "license", "Print the usage terms of this program").Default(false).Hidden(),
      Row(&HelpSecretFlag, "help-secret", "Print all configuration options").Default(false).Hidden(),
      Row(&LogLevelFlag, "log-level",
          platform::gofmt::Sprintf("Logging level (%s, %s, ... %s)", log::LogLevel(0).String(),
                                   log::LogLevel(1).String(), log::LogLevel(6).String()))
          .Default(log::INFO.Int()),
      Row(&DisableTagging, "disable-tagging", "Disable query comment tagging feature").Default(false).Hidden(),
      Row(&DisableDbMetrics, "disable-db-metrics", "Disable per-DB metrics for queries").Default(false).Hidden(),
      Row(&DisableUserMetrics, "disable-user-metrics", "Disable per-user metrics for queries").Default(false).Hidden(),
      Row(&DisableCallerMetrics, "disable-caller-metrics", "Disable per-host metrics for queries")
          .Default(false)
          .Hidden(),
      Row(&HostID, "host-id", "Perform work related to this host ID").Default(0),
      Row(&DigestMetrics, "digest-metrics",
          "Digest numbers in database/schema/keyspace/table/collection/column/index names")
          .Default(true),
      Row(&DigestHexInObjectNames, "digest-hex-in-object-names",
          "Digest hex values in object names (disabling only supported in SQL dbs)")
          .Default(true),
      Row(&DigestStopwords, "digest-stopwords", "List of comma separated words that trigger digest truncation")
          .Default({})
          .Hidden(),
      // Sketch sizes: a larger one could never give a sketch (negative sizes mean "off" where
      // they are read, except below).
      Row(&MaxSampleSlots, "max-sample-slots", "Max number of families to simultaneously keep sample data for")
          .Default(7500)
          .Refuse(kMaxSketchSize),
      Row(&core::digest::tagDelimiters, "tag-delimiters",
          "A 2-character string representing the delimiters between name-value pairs and tags, respectively"),
      // The tag sketch takes no negative size.
      Row(&MaxTagSlots, "max-tag-slots", "Max number of query tags to remember in order to avoid sending duplicates")
          .Default(1000000)
          .Refuse(kMaxSketchSize)
          .Range(0, kMaxSketchSize),
      Row(&TagDenylist, "tag-denylist", "List of comma separated tags to be ignored").Default({"uuid"}),
      Row(&TagDenylist, "tag-blacklist", "DEPRECATED").Hidden(),
      Row(&TagAllowlist, "tag-allowlist", "List of comma separated tags to be allowed").Default({}),
      Row(&EnableQueryTags, "enable-query-tags", "Enable collecting and sending query tags to the API").Default(true),
      Row(&DryRun, "dry-run", "If enabled, writes to the API are muted").Default(false).Hidden(),
      // A rate for which the tag-rate sketch can be built.
      Row(&MaxAvgDigestRate, "max-avg-digest-rate", "Maximum number of digests to send on average")
          .Default(10)
          .Refuse(0, kMaxAvgDigestRate),
      Row(&EnableCardinalityMetrics, "enable-cardinality-metrics", "DEPRECATED").Default(false).Hidden(),
      Row(&MaxCardinalitySlots, "max-cardinality-slots", "DEPRECATED").Default(0).Hidden(),
      Row(&SampleInterval, "sample-interval", "Number of seconds between mandatory sampling (per family)").Default(360),
      Row(&SampleMinFamilyTime, "sample-min-family-time",
          "Minimum total family time in seconds to consider for sampling")
          .Default(1),
      Row(&SampleRateLimit, "sample-rate-limit", "Minimum seconds between samples").Default(120).Refuse(kMaxSketchSize),
      Row(&MaxSampleLength, "max-sample-length", "Max length [truncation] for queries to be sampled")
          .Default(4096)
          .Clamp(1, 63488, 63488),
      Row(&MaxImportantSampleLength, "max-important-sample-length",
          "Max length [truncation] for important queries to be sampled")
          .Default(16384)
          .Clamp(1, 63488, 63488),
      Row(&QueryLog, "query-log",
          "CSV file to log queries as they are first seen. Logging is disabled if this parameter is empty.")
          .Default(""),
  };
}

void ConfigInit(config::Config& cfg) {
  // Registration must come before Parse so that every name is known; any name missing from the
  // table, such as --bogus, fails the parse.
  config::Register(cfg, OptionTable());

  // Parse reads the command line and the prefixed environment variables. A failure prints the
  // status text, which names the variable when an environment value is refused, and exits with
  // status 1.
  if (auto st = cfg.Parse(); !st) common::Fatalln(1, st.error().Text());
  // Help-secret is checked before license, so with both flags only the full listing prints. Output
  // is flushed explicitly before Exit so the buffered listing is written out.
  if (HelpSecretFlag) {
    cfg.Usage(true);
    std::fflush(stdout);
    platform::task::Exit(0);
  }
  // The license path prints the fixed text followed by a newline, then exits with status 0, still
  // without needing a host-id.
  if (LicenseFlag) {
    std::fputs(kLicenseText, stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);
    platform::task::Exit(0);
  }
  // The level from the options takes effect only here, after parsing and after both early exits.
  log::SetLevel(LogLevelFlag);
  // Zero is the default, so an absent host-id and an explicit --host-id=0 both end here with
  // status 1.
  if (HostID == 0) common::Fatalln(1, "host-id flag required.");
}

}  // namespace zr::agents::dbagent
