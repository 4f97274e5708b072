/*
 * Posts tag-rate service events and decides what to do when the tag-rate detector reports a high
 * rate. EventQueue hands events to a detached poster task through a bounded channel, so Post never
 * waits on the API: when the queue is full, the event is reported as failed at once.
 * handleHighTagRate does one of three things. It counts a misfire when there are too few tag
 * families, or it blocks each tag name holding more families than the square root of the total, or
 * it switches tagging off when no single name stands out. The misfire counter and its log throttle
 * are plain globals.
 */
#include <atomic>
#include <chrono>
#include <cmath>
#include <unordered_map>

#include "agents/dbagent/aggregator.h"
#include "agents/dbagent/settings.h"
#include "api-client/services.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "log/log.h"
#include "platform/gofmt/gofmt.h"
#include "platform/task/task.h"

namespace zr::agents::dbagent {

// Counts query tags the tags channel refused; metrics.cc increments it through an extern
// declaration. Relaxed ordering: no other data is ordered by this count.
std::atomic<uint64_t> refusedQueryTags{0};
uint64_t RefusedQueryTags() { return refusedQueryTags.load(std::memory_order_relaxed); }

namespace {

// With a stalled poster, one event is in flight and 64 wait here; any further Post fails at once
// with "event queue full".
constexpr size_t kEventQueueSlots = 64;
// At most one misfire line per five minutes goes to info; the misfires in between are logged at
// debug.
constexpr auto kMisfireInfoGap = std::chrono::seconds(300);

// Only the metrics task touches these.
int64_t misfires = 0;
// A default time lies far behind any clock reading, so the first misfire of the process logs at
// info.
platform::clock::Time lastMisfireInfo{};

// Stamped with the clock's current time and a fresh random UUID; the metric name matches the
// avg_tput gauge that Fill writes.
ServiceEvent TagRateEvent(const MetricsSettings& settings, std::string level, std::string message,
                          platform::clock::Clock& clock) {
  ServiceEvent e;
  e.Start = core::ts::FromTime(clock.Now()).v;
  e.UUID = core::uuid::Rand();
  e.Host = settings.hostID;
  e.Type = "High Distinct Tag Rate";
  e.Metric = "agents." + settings.agentMetricName + ".tags.avg_tput";
  e.Level = std::move(level);
  e.Message = std::move(message);
  return e;
}

// The failure line used when EventQueue is given no FailureLine of its own.
void PostFailed(const std::string& message, const std::string& why) {
  log::Warnf("Failed to send high distinct tag rate event [%s]: %v", message, why);
}

}  // namespace

// Read without synchronisation, like the writes in handleHighTagRate.
int64_t TagRateMisfires() { return misfires; }

namespace {
// Adapts a service API client to EventPoster through its events service.
class ClientEventPoster final : public EventPoster {
 public:
  explicit ClientEventPoster(std::shared_ptr<api_client::Client> c) : c_(std::move(c)) {}
  Status Create(const ServiceEvent& e) override {
    ServiceEvent copy = e;
    api_client::CallResult r = c_->Events().Create(copy);
    // A client error becomes the Status error, which the poster task passes to the failure line.
    if (r.Err) return Err(*r.Err);
    return {};
  }

 private:
  std::shared_ptr<api_client::Client> c_;
};
}  // namespace

std::shared_ptr<EventPoster> ClientPoster(std::shared_ptr<api_client::Client> client) {
  return std::make_shared<ClientEventPoster>(std::move(client));
}

EventQueue::EventQueue(std::shared_ptr<EventPoster> api, FailureLine failed)
    : q_(platform::chan::Make<ServiceEvent>(kEventQueueSlots)),
      failed_(failed ? std::move(failed)
                     : [](const ServiceEvent& e, const std::string& why) { PostFailed(e.Message, why); }) {
  // The task holds its own references to the queue, poster, failure line and done signal, so it
  // keeps running after the EventQueue is destroyed.
  platform::task::Go("TagRateEvents", [q = q_, api = std::move(api), failed = failed_, done = done_] {
    // Recv still yields what was queued before Close and ends only when the queue is empty, so no
    // accepted event is dropped.
    while (auto e = q->Recv()) {
      if (auto st = api->Create(*e); !st) failed(*e, st.error().Text());
    }
    auto d = done;
    // Closing done signals Done() once every queued event has been tried.
    d.Close();
  }).Detach();
}

// The poster task drains what is queued and ends on its own: a stalled API must not hold up the
// loop's end.
EventQueue::~EventQueue() { Close(); }

// Repeated calls do nothing; closing the channel lets the poster task drain and exit.
void EventQueue::Close() {
  if (closed_) return;
  closed_ = true;
  q_->Close();
}

// TrySend never blocks the metrics task; a refused event goes straight to the failure line.
void EventQueue::Post(ServiceEvent e) {
  if (!q_->TrySend(e)) failed_(e, "event queue full");
}

// Cannot block a single name, so any blocked name switches all tag metrics off; settings is
// captured by reference and must outlive the blocker.
TagBlocker defaultTagBlocker(MetricsSettings& settings) {
  return [&settings](const std::string& name) {
    log::Warnf("cannot blacklist individual tags [%q]; disabling tag metrics", name);
    settings.disableTagging = true;
  };
}

// Returns false on a misfire and true when it blocked names or switched tagging off.
bool handleHighTagRate(const TagFamilies& tags, const TagBlocker& blocker, MetricsSettings& settings,
                       EventQueue* events, platform::clock::Clock& clock) {
  const auto n = static_cast<int64_t>(tags.size());
  // Truncated: the default rate 10 gives 100, so 99 families count as a misfire.
  const auto threshold = static_cast<int64_t>(settings.maxAvgDigestRate * 10);
  if (n < threshold) {
    misfires++;
    const auto now = clock.Now();
    // A clock stepped back behind the last info line counts as the window having passed.
    const bool info = now < lastMisfireInfo || now - lastMisfireInfo >= kMisfireInfoGap;
    if (info) lastMisfireInfo = now;
    constexpr const char* kLine = "tagrate detector misfire: %d < %d tags; misfire number %d";
    if (info) {
      log::Printf(kLine, n, threshold, misfires);
    } else {
      log::Debugf(kLine, n, threshold, misfires);
    }
    return false;
  }
  std::unordered_map<std::string, int64_t> perName;
  for (const auto& [tag, fam] : tags) perName[tag.Name]++;
  // Example: 162 families give limit 12; names with 120 and 30 families are blocked, a name with
  // exactly 12 is not.
  const auto limit = static_cast<int64_t>(std::sqrt(static_cast<double>(n)));
  bool blocked = false;
  for (const auto& [name, count] : perName) {
    if (count <= limit) continue;
    log::Printf("tag %v triggered the Tag Rate detector [%d in %d; %d tag names], blocking", name, count, n,
                static_cast<int64_t>(perName.size()));
    blocker(name);
    // The info event is skipped once the blocker has switched tagging off, as the default blocker
    // does.
    if (events && !settings.disableTagging) {
      events->Post(TagRateEvent(
          settings, "info",
          platform::gofmt::Sprintf(
              "High distinct tag rate detected for %q. Tag metrics disabled for that particular tag.", name),
          clock));
    }
    blocked = true;
  }
  if (blocked && !settings.disableTagging) return true;
  // No name stands out, e.g. 100 names with one family each against a limit of 10: every tag
  // metric goes off.
  if (!blocked) {
    log::Warnf("too many tag names [%d names for %d tags], disabling tag metrics", static_cast<int64_t>(perName.size()),
               n);
    settings.disableTagging = true;
  }
  // Reached whenever tagging ended up off, whether the blocker or the branch above switched it
  // off.
  if (events) {
    events->Post(TagRateEvent(
        settings, "warn", "High distinct tag rate detected. Tag metrics disabled. Please contact Zorvane for support.",
        clock));
  }
  return true;
}

}  // namespace zr::agents::dbagent
