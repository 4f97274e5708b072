#pragma once
// The driver: its configuration step (options checked and wired in a fixed order), its settings,
// and the run function that starts every loop, runs the capture and shuts down in order.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agents/proto/query/query.h"
#include "agents/proto/tcp/sniffer/handler.h"
#include "agents/proto/tcp/sniffer/sniffer.h"
#include "agents/snifferagent/options.h"
#include "api-client/client.h"
#include "config/config.h"
#include "keepalong/keepalong.h"
#include "platform/chan/chan.h"

namespace zr::agents::snifferagent {

using EventChan = std::shared_ptr<platform::chan::Chan<proto::query::QueryEventPtr>>;

// The process's one option set.
config::Config& Cfg();

// Settings the configuration step writes once and the run function reads.
extern std::shared_ptr<api_client::Client> ServiceClient;
extern keepalong::RunOptions RobustOptions;
extern std::string RawBinding;
extern bool CaptureIPv6;
extern proto::tcp::sniffer::CapSyncMode CaptureMode;
extern bool ReportIncomplete;  // set by the entry point

// The process-wide query-event channel (1024 events), made when the package is initialised.
EventChan QueryEvents();
inline constexpr size_t kQueryEventsCapacity = 1024;

// The configuration step; ends the process on every failed check.
void ConfigInit();

// The extra binds of binding-add-interfaces ("interfaceRegex:port,...").
std::vector<std::string> parseIfaceBinding(const std::string& text, bool withIPv6);

// debug-queries: decimal or 16-digit hexadecimal ids separated by blanks or commas; unreadable
// parts are skipped with a WARN line.
std::unordered_map<uint64_t, bool> parseDebugQueries(const std::string& text);

// Builds the sampler's extra filters (audit, audit-first, debug ids) and its pattern filter; a
// pattern that does not compile is a FATAL line.
void BuildSampleFilters(const Options& o);

// The FATAL text of the first option whose value a later reader would refuse or misread (outside
// its range, a lock path with "..", a profiling text the profiler refuses), in step order, or
// nullopt. Besides o it reads the metrics options' sketch sizes.
std::optional<std::string> CheckLimits(const Options& o);

// Values of the per-host configuration that it may not set: options naming a program, file,
// directory or socket, and the proxy and certificate check of the transport, which is built
// before that configuration arrives. Each is removed with a WARN line naming it.
void DropLocalOnlyOptions(std::map<std::string, std::string>& values);

// The api-uri text without a user:password part, for the start banner.
std::string RedactURI(const std::string& uri);

// The run function.
void RunSnifferAgent(bool withSynResponse, proto::tcp::sniffer::TcpConnectionHandlerFactory factory);

}  // namespace zr::agents::snifferagent
