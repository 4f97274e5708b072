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

#include "agents/checkin/checkin.h"
#include "agents/dbagent/dbagent.h"
#include "agents/proto/pgsql/settings.h"
#include "agents/proto/query/query.h"
#include "agents/proto/tcp/sniffer/devices.h"
#include "agents/proto/tcp/sniffer/handler.h"
#include "agents/proto/tcp/sniffer/setup.h"
#include "agents/proto/tcp/sniffer/sniffer.h"
#include "agents/proto/tcp/sniffer/watchdog.h"
#include "agents/queryagent/sample_metrics.h"
#include "agents/queryagent/sampler.h"
#include "agents/snifferagent/options.h"
#include "api-client/client.h"
#include "config/config.h"
#include "core/digest/settings.h"
#include "core/polytick/polytick.h"
#include "keepalong/keepalong.h"
#include "platform/chan/chan.h"
#include "platform/clock/clock.h"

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
extern bool ReportIncomplete;        // set by the entry point
extern uint64_t TagWithConnIDLevel;  // "tag-with-conn-id-level", for the decoder's settings

// The process-wide query-event channel (1024 events), made when the package is initialised.
EventChan QueryEvents();
inline constexpr size_t kQueryEventsCapacity = 1024;

// The configuration step; ends the process on every failed check.
void ConfigInit();

// The digester's settings of the parsed options, before the entry point adds its expressions.
core::digest::Settings DigestSettingsFromOptions(const Options& o);

// The extra binds of binding-add-interfaces ("interfaceRegex:port,...").
std::vector<std::string> parseIfaceBinding(const std::string& text, bool withIPv6);

// debug-queries: decimal or 16-digit hexadecimal ids separated by blanks or commas; unreadable
// parts are skipped with a WARN line.
std::unordered_map<uint64_t, bool> parseDebugQueries(const std::string& text);

// Builds the sampler's extra filters (audit, audit-first, debug ids) and its pattern filter; a
// pattern that does not compile is a FATAL line.
void BuildSampleFilters(const Options& o);

// The FATAL text of the first option whose value a later reader would refuse or misread (outside
// its range, a lock path with "..", a profiling text the profiler refuses), or nullopt. The ranges
// come first, in the order of the driver's option table, then the metrics options' table.
std::optional<std::string> CheckLimits(const Options& o);

// Values of the per-host configuration that it may not set: options naming a program, file,
// directory or socket, and the proxy and certificate check of the transport, which is built
// before that configuration arrives. Each is removed with a WARN line naming it.
void DropLocalOnlyOptions(std::map<std::string, std::string>& values);

// The api-uri text without a user:password part, for the start banner.
std::string RedactURI(const std::string& uri);

// The channels and the ticker of one run, shared by its loops. Each is made at its step of the
// start-up; one that this configuration does not use stays empty.
struct Wiring {
  std::shared_ptr<core::polytick::Ticker> oneSec;
  dbagent::StatsChan stats;
  queryagent::SampleChan samples;                              // unless disable-sampling
  std::shared_ptr<platform::chan::Chan<int>> quitSendSamples;  // the end of the link or the samples drain
  platform::chan::Signal linkStop;                             // closed to stop the metrics-agent link
  std::shared_ptr<platform::chan::Chan<int>> quitSendAgg;
  platform::chan::Signal watchdogQuit;
  std::shared_ptr<platform::chan::Chan<int>> quitSampleStats;
  std::vector<EventChan> fan;  // output 0 to the metric aggregator, 1 to the sampler
  queryagent::StateChan droppedSamples;
  dbagent::QueryTagChan queryTags;  // with enable-query-tags
  queryagent::ConnEventChan lruChannel;
  proto::tcp::sniffer::SynResponseChan synResponses;  // with the response-timing switch
  platform::chan::Signal loginEventsDone;
};

// What a loop's body gets from its frame: its subscription and check-in state, when it has them.
struct LoopFrame {
  std::shared_ptr<core::polytick::Subscriber> sub;
  std::shared_ptr<checkin::State> state;
};
using LoopBody = std::function<void(const LoopFrame&)>;

// What the run function takes from the system. Tests replace parts (SetRunSeamsForTest) to run
// the driver on fake loops, fake capture devices and a fake clock; unset parts are the system's.
struct RunSeams {
  // The shared ticker, the driver's own waits (the pause when no device matches, the second after
  // a file or helper capture, an extra device's 10 s, the exit watchdog's 4 s) and the watchdog's.
  platform::clock::Clock* clock = nullptr;
  // The loop factory: called on the main task as each loop or task starts, in start order, with its
  // name (its check-in or task name) and its real body; returns the body to run in the loop's frame.
  std::function<LoopBody(const std::string& name, const Wiring& w, LoopBody real)> loop;
  // Capture devices and the sniffer of one live device.
  std::function<std::vector<proto::tcp::sniffer::Netdevice>(const std::string& device, const std::string& binding,
                                                            bool ipv6)>
      devices;
  std::function<proto::tcp::sniffer::SnifferResult(const proto::tcp::sniffer::Netdevice& device, bool ipv6)>
      liveSniffer;
  // The network watchdog's task.
  std::function<void(const std::vector<std::string>& devices, const std::string& binding, bool ipv6,
                     platform::chan::Signal quit, proto::tcp::sniffer::WatchdogHooks hooks)>
      watchdog;
};
void SetRunSeamsForTest(RunSeams seams);

// The run function's stages in start order. The shutdown runs their stops in reverse, each
// logged at debug as "stopped <stage> in <duration>".
std::vector<std::string> RunStageNames();

// The run function. runtime is the one the factory's decoders read: the metrics-agent link's
// server variables and the digest level change it.
void RunSnifferAgent(bool withSynResponse, proto::tcp::sniffer::TcpConnectionHandlerFactory factory,
                     std::shared_ptr<proto::pgsql::DecoderRuntime> runtime);

}  // namespace zr::agents::snifferagent
