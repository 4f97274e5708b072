#include "agents/dbagent/tags.h"

#include <charconv>
#include <optional>

#include "core/stats/sketch/setbyte/setbyte.h"
#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"
#include "log/log.h"
#include "platform/chan/chan.h"
#include "platform/gofmt/gofmt.h"
#include "platform/rand/rand.h"
#include "platform/task/within.h"

namespace zr::agents::dbagent {

void ResultLogger::Report(std::span<const api_client::Query> queries) {
  log::Debugf("Sent tags for %d queries", queries.size());
}

std::vector<api_client::Query> buildPayload(const TagBatch& batch) {
  std::vector<api_client::Query> out;
  out.reserve(batch.size());
  for (const auto& [id, list] : batch) {
    if (id == 0) continue;
    api_client::Query q;
    q.Id = id;
    api_client::QueryTags& m = q.Tags.emplace();
    for (const QueryTag& t : list) m[t.Key].push_back(t.Value);
    out.push_back(std::move(q));
  }
  return out;
}

bool sendTags(std::span<const api_client::Query> queries, api_client::QueriesUploader& client) {
  api_client::CallResult r = client.BulkCreate(queries);
  if (r.Err) {
    log::Warnf("can't update tags: %s", r.Err->Text());
    return false;
  }
  const int code = r.Response ? r.Response->StatusCode : 0;
  if (code < 200 || code > 299) {
    log::Warnf("can't update tags: HTTP %d", code);
    return false;
  }
  return true;
}

namespace {

using platform::chan::Chan;
using Tags = std::vector<QueryTag>;

constexpr int kTagsPerWake = 256;

class TagProcessor {
 public:
  TagProcessor(const TagSettings& settings, core::stats::sketch::setbyte::Sketch seen,
               std::shared_ptr<api_client::QueriesUploader> client, ResultReporter& reporter, const std::string& name,
               StatsChan stats, platform::clock::Clock& clock, std::function<void()> uploaded)
      : settings_(settings),
        seen_(std::move(seen)),
        client_(std::move(client)),
        reporter_(reporter),
        stats_(std::move(stats)),
        clock_(clock),
        prefix_("agents." + core::telemetry::ScrubMetricNameComponent(name) + ".querytag."),
        next_(clock.Now() + std::chrono::seconds(60)),
        uploaded_(std::move(uploaded)) {
    batch_.reserve(static_cast<std::size_t>(kFirstTagLimit));
    (void)canSend_->TrySend(true);
  }

  void Run(const QueryTagChan& tags, const TickChan& tick) {
    bool done = false;
    platform::chan::Select sel(clock_);
    sel.Recv(tags, [&](std::optional<QueryTag> t) {
      if (!t) {
        done = true;
        return;
      }
      Offer(*t);
      // What else has arrived, under one lock and a bounded number at a time so a flood never
      // starves the tick. This task is the only receiver: a channel holding values does not block.
      if (tags->Len() == 0) return;
      buf_.clear();
      tags->RecvBatch(buf_, kTagsPerWake);
      for (QueryTag& more : buf_) Offer(more);
    });
    sel.Recv(tick, [&](std::optional<platform::clock::Time> t) {
      if (!t) {
        done = true;
        return;
      }
      Tick(*t);
    });
    sel.Recv(returned_, [&](std::optional<Tags> back) {
      if (back) Returned(std::move(*back));
    });
    while (!done) sel.Wait();
    Final(tags);
  }

 private:
  bool Allowed(const std::string& key) const {
    if (!settings_.allowlist.empty()) return settings_.allowlist.contains(key);
    return !settings_.denylist.contains(key);
  }

  void Offer(QueryTag& t) {
    if (!Allowed(t.Key)) return;
    // The tags of a running upload keep their places: should it fail they come first, and a new
    // tag refused here (not entered as seen) is taken again at its next offer.
    if (n_ + inflight_ >= limit_) {
      discarded_++;
      return;
    }
    key_.clear();
    char digits[20];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, t.Query);
    (void)ec;  // 20 digits hold every 64-bit value
    key_.append(digits, end);
    key_ += ':';
    key_ += t.Key;
    key_ += ':';
    key_ += t.Value;
    switch (seen_.Update(key_)) {
      case 2: definitely_++; return;
      case 1: perhaps_++; break;
      default: never_++; break;
    }
    batch_[t.Query].push_back(std::move(t));
    n_++;
  }

  // The running upload has ended: back holds its tags when it failed, nothing when it succeeded.
  void Returned(Tags back) {
    inflight_ = 0;
    Requeue(std::move(back));
  }

  // A failed upload's tags, ahead of what came since, while the limit allows (the places kept
  // for them make it allow all).
  void Requeue(Tags failed) {
    std::unordered_map<uint64_t, Tags> front;
    for (QueryTag& t : failed) {
      if (n_ >= limit_) {
        discarded_++;
        continue;
      }
      front[t.Query].push_back(std::move(t));
      n_++;
    }
    for (auto& [id, list] : front) {
      Tags& dst = batch_[id];
      dst.insert(dst.begin(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    }
  }

  // The tags of the batch in one list, for a failed upload to hand back.
  static Tags Flatten(const TagBatch& batch) {
    Tags all;
    for (const auto& [id, list] : batch) {
      if (id != 0) all.insert(all.end(), list.begin(), list.end());
    }
    return all;
  }

  void Point(const char* suffix, double v) { points_.Add(prefix_ + suffix, v, core::telemetry::SpecimenGauge); }

  void Tick(platform::clock::Time t) {
    const platform::clock::Time now = clock_.Now();
    if (now > next_ && n_ > 0) {
      if (!canSend_->TryRecv().value) {
        if (stats_) Point("send_wait.tput", 1);
      } else {
        // A failed upload hands its tags back before it returns the token.
        if (auto r = returned_->TryRecv(); r.value) Returned(std::move(*r.value));
        next_ = now + std::chrono::duration_cast<platform::clock::Duration>(
                          std::chrono::duration<double>(60.0 * (0.9 + platform::rand::Float64() / 5)));
        if (limit_ < kMaxTagLimit) limit_ += kTagLimitStep;
        StartUpload();
        if (stats_) Point("new.tput", static_cast<double>(n_));
        n_ = 0;
      }
    }
    if (!stats_) return;
    const std::pair<uint64_t*, const char*> counters[] = {{&definitely_, "sketch.definitely_seen.tput"},
                                                          {&perhaps_, "sketch.perhaps_seen.tput"},
                                                          {&never_, "sketch.never_seen.tput"},
                                                          {&discarded_, "discarded.tput"}};
    for (auto [c, suffix] : counters) {
      if (*c == 0) continue;
      Point(suffix, static_cast<double>(*c));
      *c = 0;
    }
    if (points_.Points.empty()) return;
    points_.Host = settings_.hostID;
    points_.Timestamp = core::ts::FromTime(t);
    stats_->Send(std::move(points_));
    points_ = core::telemetry::Sample{};
  }

  // Takes the batch; its upload runs on a task of its own that returns the token when done.
  void StartUpload() {
    auto payload = std::make_shared<std::vector<api_client::Query>>(buildPayload(batch_));
    auto sent = std::make_shared<Tags>(Flatten(batch_));
    const std::size_t entries = batch_.size();
    batch_ = TagBatch{};
    batch_.reserve(entries);
    reporter_.Report(*payload);
    if (!client_ || settings_.dryRun || payload->empty()) {
      (void)canSend_->TrySend(true);
      if (uploaded_) uploaded_();
      return;
    }
    inflight_ = static_cast<int64_t>(sent->size());
    platform::task::Go("sendTags", [payload, sent, client = client_, canSend = canSend_, returned = returned_,
                                    uploaded = uploaded_] {
      // Its tags (none once they are up) go back before the token, so whoever takes the token finds them.
      (void)returned->TrySend(sendTags(*payload, *client) ? Tags{} : std::move(*sent));
      (void)canSend->TrySend(true);
      if (uploaded) uploaded();
    }).Detach();
  }

  // Shutdown: what is held goes up once, after a running upload has returned.
  void Final(const QueryTagChan& tags) {
    const platform::clock::Time deadline = clock_.Now() + kFinalTagUploadWait;
    // The tags still offered until the aggregator closes the channel at its end are taken too.
    for (bool open = true; open;) {
      platform::chan::Select more(clock_);
      more.Recv(tags, [&](std::optional<QueryTag> t) {
        if (t) {
          Offer(*t);
        } else {
          open = false;
        }
      });
      more.Until(deadline, [&] { open = false; });
      more.Wait();
    }
    platform::chan::Select sel(clock_);
    bool token = false;
    sel.Recv(canSend_, [&](std::optional<bool>) { token = true; });
    sel.Until(deadline, [] {});
    sel.Wait();
    if (token) {
      if (auto r = returned_->TryRecv(); r.value) Returned(std::move(*r.value));
    } else {
      log::Warnf("tag upload still running at shutdown, not waited for");
    }
    if (n_ == 0) return;
    auto payload = buildPayload(batch_);
    reporter_.Report(payload);
    if (!client_ || settings_.dryRun || payload.empty()) return;
    if (!platform::task::RunUntil(
            "sendTagsFinal", [payload = std::move(payload), client = client_] { (void)sendTags(payload, *client); },
            clock_, deadline)) {
      log::Warnf("final tag upload still running, not waited for");
    }
  }

  const TagSettings settings_;
  core::stats::sketch::setbyte::Sketch seen_;
  std::shared_ptr<api_client::QueriesUploader> client_;
  ResultReporter& reporter_;
  StatsChan stats_;
  platform::clock::Clock& clock_;
  const std::string prefix_;
  TagBatch batch_;
  int64_t n_ = 0;
  // Tags of the running upload, for which the batch keeps places.
  int64_t inflight_ = 0;
  int64_t limit_ = kFirstTagLimit;
  platform::clock::Time next_;
  std::function<void()> uploaded_;
  std::shared_ptr<Chan<bool>> canSend_ = platform::chan::Make<bool>(1);
  // The end of an upload, handed back by its task: its tags when it failed.
  std::shared_ptr<Chan<Tags>> returned_ = platform::chan::Make<Tags>(1);
  uint64_t definitely_ = 0, perhaps_ = 0, never_ = 0, discarded_ = 0;
  core::telemetry::Sample points_;
  std::string key_;
  std::vector<QueryTag> buf_;
};

}  // namespace

Status ProcessTags(const TagSettings& settings, QueryTagChan tags, TickChan tick,
                   std::shared_ptr<api_client::QueriesUploader> client, ResultReporter& reporter,
                   const std::string& name, StatsChan stats, platform::clock::Clock& clock,
                   std::function<void()> uploaded) {
  auto seen = core::stats::sketch::setbyte::NewSketch(settings.maxTagSlots);
  if (!seen) return Err(seen.error());
  TagProcessor p(settings, std::move(*seen), std::move(client), reporter, name, std::move(stats), clock,
                 std::move(uploaded));
  p.Run(tags, tick);
  return {};
}

}  // namespace zr::agents::dbagent
