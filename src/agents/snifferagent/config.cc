/*
 * Turns the command line, the per-host values from the service API and local checks into the
 * sniffer driver's process-wide settings. ConfigInit is the entry point. It registers the driver
 * and metrics options on the shared record from Cfg(), settles capture rights, and builds
 * ServiceClient and the network transport. It then merges the API's values minus the local-only
 * names, runs CheckLimits, and only after that applies clamps and derives logging, bindings, IPv6,
 * capture mode, subsampling, tag metrics, sample filters and CPU affinity. The globals defined
 * here are set during ConfigInit, so their readers must run after it. An invalid setting goes to a
 * fatal log call instead of being returned.
 */
#include <sched.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <random>

#include "agents/common/aggregator/aggregator.h"
#include "agents/common/common.h"
#include "agents/common/fatal.h"
#include "agents/dbagent/options.h"
#include "agents/dbagent/settings.h"
#include "agents/prof/prof.h"
#include "agents/proto/tcp/sniffer/connection.h"
#include "agents/proto/tcp/sniffer/devices.h"
#include "agents/queryagent/filter/audit/audit.h"
#include "agents/queryagent/filter/audit_first/audit_first.h"
#include "agents/queryagent/filter/debug_queries/debug_queries.h"
#include "agents/queryagent/filter/pattern/pattern.h"
#include "agents/queryagent/sampler.h"
#include "agents/queryagent/samples.h"
#include "agents/snifferagent/snifferagent.h"
#include "agents/sys/ps/bindings.h"
#include "agents/sys/ps/netns.h"
#include "agents/sys/sys.h"
#include "agents/zr-dump/client/client.h"
#include "api-client/services.h"
#include "core/digest/settings.h"
#include "core/stats/sketch/lastseen32/lastseen32.h"
#include "log/log.h"
#include "platform/gofmt/gofmt.h"
#include "platform/net/ip.h"
#include "platform/strconv/strconv.h"
#include "platform/strings/strings.h"
#include "wirenet/netsetup.h"

namespace zr::agents::snifferagent {

// One configuration record for the process, constructed on the first call; ConfigInit calls Init
// on it before any option is registered.
config::Config& Cfg() {
  static config::Config cfg;
  return cfg;
}

// Null until ConfigInit builds it from api-token; ConfigInit also makes it read-only when
// dbagent::DryRun is set.
std::shared_ptr<api_client::Client> ServiceClient;
keepalong::RunOptions RobustOptions;
// The binding text as configured, plus any interface-derived additions; kept because ConfigInit
// then replaces o.binding with the parsed raw binds.
std::string RawBinding;
// True when support-ipv6 is "true", false when it is "false", and otherwise whatever the parsed
// bindings require.
bool CaptureIPv6 = false;
// ConfigInit overwrites this from capture-mode, so the initial value only holds before that.
proto::tcp::sniffer::CapSyncMode CaptureMode = proto::tcp::sniffer::CapSync;
bool ReportIncomplete = false;
// Written through the tag-with-conn-id-level row, which ConfigInit hands to the option table by
// pointer in ExternalVars.
uint64_t TagWithConnIDLevel = 0;

// The channel is built once, with kQueryEventsCapacity, on the first call; every later call
// returns that same ch instead of making a new one.
EventChan QueryEvents() {
  static EventChan ch = platform::chan::Make<proto::query::QueryEventPtr>(kQueryEventsCapacity);
  return ch;
}

namespace {

// Keeps empty fields and always returns at least one: "a,,b" gives ["a","","b"], "a," gives
// ["a",""], and an empty input gives [""]. Callers trim or skip the empty ones themselves.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const auto p = s.find(sep, start);
    out.emplace_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

// Puts sep only between elements, so an empty vector gives an empty string and a single element
// comes back unchanged.
std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> parseIfaceBinding(const std::string& text, bool withIPv6) {
  std::vector<std::string> result;
  std::set<std::string> seen;
  bool bad = false;
  for (const std::string& entry : Split(text, ',')) {
    const auto colon = entry.rfind(':');
    // Splitting at the last colon lets a pattern itself hold colons; no colon, a leading colon or
    // a trailing colon would leave one half empty.
    if (colon == std::string::npos || colon == 0 || colon + 1 == entry.size()) {
      bad = true;
      continue;
    }
    const std::string pattern(platform::strings::TrimASCIISpace(std::string_view(entry).substr(0, colon)));
    const std::string port(platform::strings::TrimASCIISpace(std::string_view(entry).substr(colon + 1)));
    const auto p = platform::strconv::ParseUint(port, 10, 64);
    if (pattern.empty() || port.empty() || !p || *p == 0 || *p >= 65535) {
      bad = true;
      continue;
    }
    for (const auto& ip : proto::tcp::sniffer::SniffableDeviceIPs(pattern, withIPv6)) {
      const std::string a = ip.String();
      // An address containing a colon is IPv6, so it is bracketed to keep its colons apart from
      // the port separator.
      const std::string bind = a.find(':') == std::string::npos ? a + ":" + port : "[" + a + "]:" + port;
      if (seen.insert(bind).second) result.push_back(bind);
    }
  }
  if (bad) {
    log::Warnf("parseIfaceBinding: invalid interface/port in %q; result=%v", text, result);
  } else {
    log::Printf("parseIfaceBinding: %q -> %v", text, result);
  }
  return result;
}

// Reads query ids separated by commas, spaces or both. A token is first read as nonzero decimal;
// failing that, it is taken as hex only when it has exactly 16 digits. So "42, 00000000000000ff"
// gives {42, 255}, while "0000000000000012" is read as decimal 12, not hex. Zero and every other
// token are skipped with a warning.
std::unordered_map<uint64_t, bool> parseDebugQueries(const std::string& text) {
  std::unordered_map<uint64_t, bool> ids;
  std::string spaced = text;
  for (char& c : spaced) {
    if (c == ',') c = ' ';
  }
  for (const std::string& raw : Split(spaced, ' ')) {
    const std::string part(platform::strings::TrimASCIISpace(raw));
    if (part.empty()) continue;
    if (auto d = platform::strconv::ParseUint(part, 10, 64); d && *d != 0) {
      ids[*d] = true;
      continue;
    }
    const auto h = platform::strconv::ParseUint(part, 16, 64);
    if (part.size() == 16 && h && *h != 0) {
      ids[*h] = true;
      continue;
    }
    // why stays "<nil>" when the hex parse succeeded but the token was not 16 digits long or was
    // zero; otherwise it carries Go-style strconv error text.
    std::string why = "<nil>";
    if (!h) {
      why = platform::gofmt::Sprintf(
          "strconv.ParseUint: parsing %q: %s", part,
          h.error() == platform::strconv::NumError::kRange ? "value out of range" : "invalid syntax");
    }
    log::Warnf("debugQueries(%s) parsing error for [%s]: %v", text, part, why);
  }
  return ids;
}

namespace {

// Matches only a whole ".." segment: "a/../b" is refused, but "a..b" and "..." are not.
bool HasDotDotComponent(std::string_view path) {
  for (const std::string& part : Split(path, '/')) {
    if (part == "..") return true;
  }
  return false;
}

}  // namespace

// Returns the first broken rule as a message, or nullopt when every check passes; the checks run
// in the order below, so only one problem is reported per start.
std::optional<std::string> CheckLimits(const Options& o) {
  // The ranges of the option tables, in table order; the rows bind writable variables, so the
  // driver's are read over a copy.
  Options copy = o;
  if (auto bad = config::CheckRanges(OptionTable(copy, {}))) return bad;
  if (auto bad = config::CheckRanges(dbagent::OptionTable())) return bad;
  // The audit-first filter sizes its sketch from MaxSampleSlots, so a negative count is refused
  // only when that filter is enabled.
  if (o.enable_audit_first_filter && dbagent::MaxSampleSlots < 0) {
    return platform::gofmt::Sprintf("max-sample-slots=%d is outside 0..%d (enable-audit-first-filter)",
                                    dbagent::MaxSampleSlots, dbagent::kMaxSketchSize);
  }
  // A ".." would make the lock directory's parents (created as needed) elsewhere than named.
  if (HasDotDotComponent(o.lock_dir)) {
    return platform::gofmt::Sprintf("lock-dir=%s is refused: the path has a \"..\" component", o.lock_dir);
  }
  // The metrics-agent link (not run under dry-run) dials this path: a longer one never connects.
  if (const std::string link = queryagent::MetricsSocketPath(o.run_dir, dbagent::MetricsAgentName, dbagent::HostID);
      !dbagent::DryRun && link.size() >= sizeof(sockaddr_un{}.sun_path)) {
    // sun_path includes room for the terminating NUL, hence the >= test and the size-minus-one
    // limit in the message; on Linux that leaves 107 bytes for the path.
    return platform::gofmt::Sprintf("run-dir=%s is refused: the metrics-agent socket %s is longer than %d bytes",
                                    o.run_dir, link, sizeof(sockaddr_un{}.sun_path) - 1);
  }
  if (!o.profiling.empty()) {
    if (auto p = prof::ParseOption(o.profiling); !p) {
      return platform::gofmt::Sprintf("profiling=%s is refused: %s", o.profiling, p.error().Text());
    }
  }
  return std::nullopt;
}

// Removes, in place, the options that only local flags may set. A name absent from values is
// passed over silently; a present one is erased and logged once.
void DropLocalOnlyOptions(std::map<std::string, std::string>& values) {
  // The transport is built before the per-host configuration arrives, so a proxy or certificate
  // setting from it would be reported as in force without being so.
  for (const char* name : {"pcap-helper", "dump-file", "query-log", "log-dir", "lock-dir", "run-dir",
                           "metrics-agent-name", "skip-certs", "proxy-uri"}) {
    if (values.erase(name)) log::Warnf("per-host configuration may not set %s; value skipped", name);
  }
}

std::string RedactURI(const std::string& uri) {
  const auto scheme = uri.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const auto end = uri.find_first_of("/?#", start);
  const auto at = uri.rfind('@', end == std::string::npos ? std::string::npos : end);
  // The at < start test covers an '@' that sits before "://", which is not user info.
  if (at == std::string::npos || at < start) return uri;
  return uri.substr(0, start) + uri.substr(at + 1);
}

// Rebuilds queryagent::ExtraSampleFilters from empty, in the order audit, audit-first,
// debug-queries. The debug-queries filter is always added, even when it has no ids. The function
// also replaces dbagent::DebugQueryIDs. SamplePatternFilter is assigned only when a white- or
// blacklist pattern is set; otherwise it keeps whatever value it had. A pattern or sketch that
// fails to build goes to a fatal log call.
void BuildSampleFilters(const Options& o) {
  auto& extra = queryagent::ExtraSampleFilters;
  extra.clear();
  if (!o.query_audit_pattern.empty()) {
    // The audited ids are bounded like the known digests.
    auto f = queryagent::filter::audit::New(o.query_audit_pattern, o.max_query_slots);
    if (!f) log::Fatalf("%s", f.error().Text());
    extra.push_back(*f);
  }
  if (o.enable_audit_first_filter) {
    // CheckLimits has already refused a negative MaxSampleSlots when this filter is on, before
    // ConfigInit reaches this point.
    auto sk = core::stats::sketch::lastseen32::NewSketch(dbagent::MaxSampleSlots);
    if (!sk) log::Fatalf("%s", sk.error().Text());
    extra.push_back(std::make_shared<queryagent::filter::auditfirst::AuditFirst>(std::move(*sk)));
  }
  dbagent::DebugQueryIDs = parseDebugQueries(o.debug_queries);
  extra.push_back(queryagent::filter::debug_queries::New(dbagent::DebugQueryIDs));
  if (!o.query_whitelist_pattern.empty() || !o.query_blacklist_pattern.empty()) {
    auto f = queryagent::filter::pattern::New(o.query_whitelist_pattern, o.query_blacklist_pattern);
    if (!f) log::Fatalf("%s", f.error().Text());
    queryagent::SamplePatternFilter = *f;
  }
}

// Combines this driver's digest options with the dbagent lists and the tag delimiters.
// max_digest_length is held to 1..65000 only after ConfigInit's ApplyClamps, so call this after
// that step.
core::digest::Settings DigestSettingsFromOptions(const Options& o) {
  core::digest::Settings s;
  s.maxQueryLength = o.max_digest_length;
  s.SetCollapsibleIdPrefix(o.digest_pfx_collapse.Values());
  s.SetStopwords(dbagent::DigestStopwords.Values());
  s.tagLists->SetDenylisted(dbagent::TagDenylist.Values());
  s.tagLists->SetAllowlisted(dbagent::TagAllowlist.Values());
  s.tagDelimiters = core::digest::tagDelimiters.Value();
  return s;
}

// Order matters: options must be registered and every source parsed before any value is read;
// per-host values must be merged before CheckLimits so they are checked too; and clamps come only
// after the range checks.
void ConfigInit() {
  Options& o = Opts();
  config::Config& cfg = Cfg();
  // The pseudo-random generator, before anything draws from it.
  std::srand(static_cast<unsigned>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
  // A new record of sources, then the driver's options.
  cfg.Init();
  // The option table writes these dbagent variables and TagWithConnIDLevel directly, through these
  // pointers.
  ExternalVars ext{&dbagent::SupportIPv6, &dbagent::MetricsAgentName, &dbagent::AutolimitDigestRate,
                   &TagWithConnIDLevel};
  RegisterOptions(cfg, o, ext);
  // The metrics options; every source is parsed.
  dbagent::ConfigInit(cfg);

  // Capture rights or the helper program.
  if (!o.dump_file.empty() || sys::CurrentProcessHasPrivileges(2)) {
    // Reading a dump file, or already holding the rights, needs no helper, so any configured
    // helper is dropped.
    o.pcap_helper.clear();
  } else if (!o.pcap_helper.empty()) {
    // The helper's executable must pass the permission check; with neither the rights nor a
    // helper, start-up is refused.
    if (auto st = zr_dump::client::CheckExePermissions(o.pcap_helper, false); !st) {
      common::Fatalf(9, "pcap-helper %q invalid: %s", o.pcap_helper, st.error().Text());
    }
  } else {
    common::Fatalf(9, "need to run as root / elevated admin");
  }
  // The token, the service client and the network.
  if (o.api_token.empty()) common::Fatalf(3, "api-token flag required.");
  api_client::SetAPIBaseURI(o.api_uri);
  ServiceClient = api_client::NewClient(o.api_token);
  if (auto st = wirenet::NetSetup(o.proxy_uri, o.override_os_certs, o.skip_certs); !st) {
    common::Fatalf(4, "bad proxy: %s", st.error().Text());
  }
  // The per-host configuration; it never changes dyn-sample-text nor local paths.
  if (o.fetch_config) {
    auto reply = ServiceClient->Agents().GetConfig(dbagent::HostID, cfg.Name);
    if (!reply.Result.Ok()) common::Fatalf(7, "failed to get config from the API: %s", reply.Result.Err->Text());
    const bool dyn = o.dyn_sample_text;
    // Local-only names are removed before the merge, so flag values for paths, proxy and
    // certificates stay in force; the remaining values are recorded with the API as their source.
    DropLocalOnlyOptions(reply.Values);
    cfg.SetMultipleWithSource(config::kSourceAPI, reply.Values);
    o.dyn_sample_text = dyn;
  }
  // Ranges: values that would crash or silently misbehave further down.
  if (auto bad = CheckLimits(o)) log::Fatalf("%s", *bad);
  // The run directory in aggregator addresses; a list the sender could never use is refused
  // now rather than after the capture has started.
  o.aggr_uri.Values() = common::ReplacePathPartSlice(o.aggr_uri.Values(), "{RUNDIR}", o.run_dir);
  if (auto bad = common::aggregator::CheckAddresses(o.aggr_uri.Values(), o.aggr_bin_proto)) {
    log::Fatalf("aggr-uri=%s is refused: %s", o.aggr_uri.String(), *bad);
  }
  // The tables' clamps (sample lengths, digest length); an important sample is never cut
  // shorter than a plain one.
  config::ApplyClamps(dbagent::OptionTable());
  config::ApplyClamps(OptionTable(o, {}));
  // Example: a max-sample-length of 4096 with an important length of 1024 leaves both at 4096.
  if (dbagent::MaxImportantSampleLength < dbagent::MaxSampleLength) {
    dbagent::MaxImportantSampleLength = dbagent::MaxSampleLength;
  }
  // Dynamic sampling needs sampling on; a dry run never writes to the service.
  if (o.dyn_sample_text) o.disable_sampling = false;
  ServiceClient->SetReadOnly(dbagent::DryRun);
  // The runner's options.
  RobustOptions.RateLimit = o.robust_rate;
  RobustOptions.Timeout = o.robust_timeout;
  RobustOptions.RetryDelay = platform::clock::Duration(0);
  RobustOptions.PrintStack = true;
  RobustOptions.Logger = [](const std::string& line) { log::Warn(line); };
  // The log output and its level.
  if (o.log_type == "file") {
    std::string dir = o.log_dir;
    // The appended slash keeps the directory and the file name apart when log-dir lacks a trailing
    // one.
    if (!dir.empty() && dir.back() != '/') dir += '/';
    const std::string path =
        common::ReplacePathPart("{D}" + platform::gofmt::Sprintf("%s_%d.log", cfg.Name, dbagent::HostID), "{D}", dir);
    log::logfile::Options lo;
    // log-max-size counts millions of bytes, and its option range stops at INT64_MAX / 1000000, so
    // this product cannot overflow. log-max-backups is ranged to int, so the cast below keeps its
    // value.
    lo.MaxSize = o.log_max_size * 1000000;
    lo.MaxBackups = static_cast<int>(o.log_max_backups);
    lo.CaptureStderr = true;
    lo.CaptureStdout = true;
    if (auto st = log::UseLogfile(path, lo); !st) log::Fatalf("%s", st.error().Text());
  } else if (o.log_type == "syslog") {
    if (auto st = log::UseSyslog(platform::gofmt::Sprintf("%s_%d", cfg.Name, dbagent::HostID)); !st) {
      log::Fatalf("%s", st.error().Text());
    }
  } else if (o.log_type != "stderr") {
    log::Fatalf("illegal value for --log-type:%s", o.log_type);
  }
  log::SetLevel(dbagent::LogLevelFlag);
  // The client's warnings go to the log.
  static api_client::ProcessLogger clientLog;
  ServiceClient->SetLog(&clientLog);
  // Bindings: the required list, the interfaces' addresses added, their namespaces.
  if (o.binding.empty()) log::Fatalf("binding flag required.");
  if (!o.binding_add_interfaces.empty()) {
    // IPv6 addresses are included unless support-ipv6 is exactly "false".
    auto extra = parseIfaceBinding(o.binding_add_interfaces, !dbagent::SupportIPv6.Is("false"));
    if (!extra.empty()) o.binding += "," + Join(extra, ",");
  }
  auto bindings = sys::ps::ParseBindings(o.binding, true);
  if (!bindings) log::Fatalf("invalid binding %s", o.binding);
  if (!sys::ps::SetupNetNamespace(bindings)) log::Fatalf("invalid binding namespace %s", o.binding);
  RawBinding = o.binding;
  // From here on, o.binding holds the parsed binds joined by commas, while RawBinding keeps the
  // text that was parsed.
  o.binding = Join(bindings->GetRawBinds(), ",");
  const bool needsIPv6 = bindings->RequiresIPv6();
  // IPv6: as set, or as the bindings need.
  CaptureIPv6 = dbagent::SupportIPv6.Is("true") ? true : dbagent::SupportIPv6.Is("false") ? false : needsIPv6;
  // Capture mode.
  for (char& c : o.capture_mode) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (o.capture_mode == "sync") {
    CaptureMode = proto::tcp::sniffer::CapSync;
  } else if (o.capture_mode == "async") {
    CaptureMode = proto::tcp::sniffer::CapAsync;
  } else if (o.capture_mode == "auto") {
    CaptureMode = proto::tcp::sniffer::CapAuto;
  } else {
    log::Fatalf("Unknown capture mode");
  }
  // Subsampling and the stream length limit.
  dbagent::SubsampleFactor = !o.subsample_scaling ? 1 : o.capture_subsampling >= 64 ? 0 : 1ULL << o.capture_subsampling;
  proto::tcp::sniffer::SetStreamLengthLimit(
      static_cast<uint32_t>(std::clamp<int64_t>(o.stream_length_limit, 0, UINT32_MAX)));
  // Tag sets and tag metrics.
  for (const auto& n : dbagent::TagDenylist.Values()) dbagent::TagDenylistSet[n] = true;
  for (const auto& n : dbagent::TagAllowlist.Values()) dbagent::TagAllowlistSet[n] = true;
  const struct {
    const char* tag;
    bool* disable;
  } dims[] = {{"db", &dbagent::DisableDbMetrics},
              {"user", &dbagent::DisableUserMetrics},
              {"origin", &dbagent::DisableCallerMetrics}};
  for (const auto& d : dims) {
    // A dimension's metrics stay on only when its tag is allowlisted and not denylisted; a tag in
    // both lists, or in neither, is disabled.
    if (!(dbagent::TagAllowlistSet.contains(d.tag) && !dbagent::TagDenylistSet.contains(d.tag))) {
      log::Printf("Disabling '%s' query tag metrics", d.tag);
      *d.disable = true;
    }
  }
  // Sampling filters.
  BuildSampleFilters(o);
  // Processors: the agent's threads share at most num-procs CPUs of its affinity set.
  if (o.num_procs >= 1) {
    cpu_set_t cur;
    if (sched_getaffinity(0, sizeof cur, &cur) == 0 && CPU_COUNT(&cur) > o.num_procs) {
      cpu_set_t keep;
      CPU_ZERO(&keep);
      int64_t n = 0;
      for (int c = 0; c < CPU_SETSIZE && n < o.num_procs; c++) {
        if (CPU_ISSET(c, &cur)) {
          CPU_SET(c, &keep);
          n++;
        }
      }
      sched_setaffinity(0, sizeof keep, &keep);
    }
  }
}

}  // namespace zr::agents::snifferagent
