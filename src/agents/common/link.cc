/*
 * Runs the link loop: Body starts a Watch task, then DialLoop dials, starts one Work task per
 * remaining function on each connection, waits for them all, and dials again. Watch turns the
 * owner's ExitRequest into the run's exitSignal, tears the connection down, and closes
 * ExitCompleted after the workers and Body have finished. The mutex guards the connection, the
 * per-connection restart signal, the function slots and the running-worker count, with the
 * condition variable signalling each worker's return.
 */
#include "agents/common/link.h"

#include <exception>
#include <optional>

#include "agents/checkin/checkin.h"
#include "agents/common/link_codec.h"
#include "keepalong/keepalong.h"
#include "log/log.h"
#include "platform/clock/every.h"
#include "platform/panic.h"
#include "platform/sync/annotations.h"
#include "platform/sync/lock.h"
#include "platform/task/task.h"

namespace zr::agents::common {

namespace chan = platform::chan;
namespace clk = platform::clock;
namespace sync = platform::sync;

namespace {

// One run of the link body (the runner may start the body again after a panic).
struct BodyRun {
  // Closed by Watch on ExitRequest, by DialLoop when no function is left, by a worker returning an
  // exit code, or by Body itself at the end.
  std::shared_ptr<multicloseChanType> exitSignal = std::make_shared<multicloseChanType>("exitSignal");
  chan::Signal ended;               // the body returned or threw
  // Set when the body throws, so that Watch leaves ExitCompleted to the run the runner starts
  // next.
  std::atomic<bool> failed{false};  // it threw
};

class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(std::string path, std::string name, std::vector<CommFunc> funcs, LinkOptions opts, LinkChannels ch)
      : path_(std::move(path)), name_(std::move(name)), opts_(std::move(opts)), ch_(std::move(ch)) {
    // A null clock option falls back to the real clock, so tests can drive pauses and dial timing.
    clock_ = opts_.Clock ? opts_.Clock : &clk::Real();
    // Each function sits in a slot that is emptied when it reports Done, and DialLoop later drops
    // the empty slots.
    for (auto& f : funcs) slots_.emplace_back(std::move(f));
  }

  void Body();

 private:
  void Update(const char* status) {
    // An empty check-in name turns off all status reporting.
    if (name_.empty()) return;
    if (opts_.Update)
      opts_.Update(name_, status);
    else
      checkin::Update(name_, status, "");
  }
  // refused tells a peer that answered but is not trusted from a failed dial.
  Result<Conn> Dial(bool& refused) {
    // An injected Dial cannot report a refusal, so refused stays false for it.
    refused = false;
    if (opts_.Dial) return opts_.Dial(path_);
    auto c = platform::net::DialUnix(path_, kLinkDialTimeout);
    if (!c) return Err(c.error());
    // A peer that connects but fails the trust check is closed at once and marked refused, so its
    // warnings are rate-limited by time rather than by count.
    if (Status st = platform::net::CheckTrustedPeer(**c); !st) {
      (*c)->Close();
      refused = true;
      return Err(st.error());
    }
    return *c;
  }
  // Sleeps d unless the run's end comes first.
  void Pause(const BodyRun& run, clk::Duration d) {
    // Returns at the deadline or as soon as the run's exitSignal closes, so that shutdown is not
    // held up by a redial delay.
    chan::Select sel(*clock_);
    sel.Recv(run.exitSignal->Ch, [] {});
    sel.Until(clock_->Now() + d, [] {});
    sel.Wait();
  }
  void WaitForWorkers() {
    // Returns once every worker started for the current connection has finished.
    sync::UniqueLock l(mu_);
    while (running_ > 0) cv_.wait(l);
  }
  // Under the lock: closes the connection and the current restart signal.
  void TearDownLocked() REQUIRES(mu_) {
    if (conn_) {
      conn_->Close();
      conn_.reset();
    }
    // Closing restart wakes the functions waiting on it. A second close only adds to the count.
    if (restart_) restart_->Close();
  }
  void DialLoop(const std::shared_ptr<BodyRun>& run);
  void Watch(std::shared_ptr<BodyRun> run);
  void Work(std::shared_ptr<BodyRun> run, size_t slot, CommFunc f, Conn c, std::shared_ptr<multicloseChanType> restart);

  const std::string path_;
  const std::string name_;
  const LinkOptions opts_;
  LinkChannels ch_;  // shared signals: copies close the same events
  clk::Clock* clock_;
  clk::Every refusals_{kLinkRefusalWarnEvery};

  sync::BlockingMutex mu_;
  sync::CondVar cv_;  // running_ fell
  Conn conn_ GUARDED_BY(mu_);
  std::shared_ptr<multicloseChanType> restart_ GUARDED_BY(mu_);
  std::vector<std::optional<CommFunc>> slots_ GUARDED_BY(mu_);
  int running_ GUARDED_BY(mu_) = 0;
};

void Link::Body() {
  auto run = std::make_shared<BodyRun>();
  // Closing exitSignal before ended lets Watch stop waiting first, and the "Exited" status is sent
  // before Watch may close ExitCompleted.
  auto end = [&] {
    run->exitSignal->Close();
    Update("Exited");
    run->ended.Close();
  };
  try {
    Update("Started");
    auto self = shared_from_this();
    platform::task::Go("link-watch", [self, run] { self->Watch(run); });
    DialLoop(run);
  } catch (...) {
    run->failed = true;
    run->exitSignal->Close();
    try {
      Update("Exited");
    } catch (...) {
    }
    run->ended.Close();
    throw;
  }
  end();
}

void Link::DialLoop(const std::shared_ptr<BodyRun>& run) {
  {
    sync::MutexLock l(mu_);
    // This first signal is closed by the first TearDownLocked and is held by no worker.
    restart_ = std::make_shared<multicloseChanType>("restartSignal");
  }
  uint64_t failures = 0;
  std::optional<clk::Time> connectedAt;
  for (;;) {
    // Each round waits for the previous connection's workers, because they may still empty slots
    // or close signals.
    WaitForWorkers();
    // A peer that accepts and closes at once would otherwise be dialled in a tight loop.
    if (connectedAt && clock_->Now() - *connectedAt < kLinkShortConnection) Pause(*run, kLinkRedialDelay);
    connectedAt.reset();
    {
      sync::MutexLock l(mu_);
      // Dropping the empty slots shifts the indices, which is only valid here because no worker is
      // running.
      std::erase_if(slots_, [](const std::optional<CommFunc>& f) { return !f.has_value(); });
      // Once every function has reported Done, the link ends.
      if (slots_.empty()) run->exitSignal->Close();
      // Closes the previous connection and wakes anything still holding its restart signal.
      TearDownLocked();
    }
    if (run->exitSignal->IsClosed()) break;
    bool refused = false;
    Result<Conn> c = Dial(refused);
    if (c) {
      sync::MutexLock l(mu_);
      // The check is repeated under the lock because Watch may have torn down during the dial;
      // storing the connection after that teardown would leave it open.
      if (run->exitSignal->IsClosed())
        (*c)->Close();
      else
        conn_ = *c;
    }
    if (run->exitSignal->IsClosed()) break;
    if (!c) {
      Update("Error");
      // A refused peer is told at once, then once a minute; other failures every 240th time.
      const bool warn = ++failures % kLinkWarnEvery == 0;
      if (refused ? refusals_.Due(clock_->Now()) : warn) log::Warnln("error dialing connection:", c.error().Text());
      Pause(*run, kLinkRedialDelay);
      continue;
    }
    Update("OK");
    sync::MutexLock l(mu_);
    // Watch may have cleared conn_ between the two locks. continue then reaches the exitSignal
    // check at the top.
    if (!conn_ || run->exitSignal->IsClosed()) continue;
    // Each connection gets its own restart signal, which its workers capture.
    restart_ = std::make_shared<multicloseChanType>("restartSignal");
    connectedAt = clock_->Now();
    auto self = shared_from_this();
    for (size_t i = 0; i < slots_.size(); i++) {
      // The count rises under the lock before the task starts, so WaitForWorkers cannot miss a
      // worker that has not yet begun.
      running_++;
      platform::task::Go("link-worker",
                         [self, run, i, f = *slots_[i], c = conn_, r = restart_] { self->Work(run, i, f, c, r); });
    }
  }
}

void Link::Work(std::shared_ptr<BodyRun> run, size_t slot, CommFunc f, Conn c,
                std::shared_ptr<multicloseChanType> restart) {
  // A function that throws is logged and treated as asking for a restart.
  CommFuncExitcode code = CommFuncRestart;
  try {
    code = f(c, restart->Ch);
  } catch (const Panic& p) {
    log::Warnf("panic in link worker: %s\n%s", p.Text(), p.Stack());
  } catch (const std::exception& e) {
    log::Warnf("panic in link worker: %s\n%s", e.what(), Panic("").Stack());
  } catch (...) {
    log::Warnf("panic in link worker: %s\n%s", "unknown exception", Panic("").Stack());
  }
  sync::MutexLock l(mu_);
  switch (code) {
    case CommFuncRestart:
      c->Close();
      restart_->Close();
      break;
    case CommFuncDone:
      // A Done function only empties its slot. The connection stays open for the others until they
      // ask for a restart or the link ends.
      if (slot < slots_.size()) slots_[slot].reset();
      break;
    // Any code other than Restart or Done ends the link, not only CommFuncExit.
    default:
      c->Close();
      restart_->Close();
      run->exitSignal->Close();
      break;
  }
  // The count falls and the waiters wake under the same lock, so WaitForWorkers sees a consistent
  // value.
  running_--;
  cv_.notify_all();
}

// Blocks until the owner asks to exit or the run ends by itself.
void Link::Watch(std::shared_ptr<BodyRun> run) {
  {
    chan::Select sel(*clock_);
    sel.Recv(ch_.ExitRequest, [&] { run->exitSignal->Close(); });
    sel.Recv(run->exitSignal->Ch, [] {});
    sel.Wait();
  }
  {
    sync::MutexLock l(mu_);
    // Teardown closes the connection and the restart signal, so workers blocked on them return.
    TearDownLocked();
  }
  WaitForWorkers();
  // Waiting for ended means ExitCompleted follows the "Exited" status.
  run->ended.Wait();
  // A body that failed is run again; its successor reports the end.
  if (!run->failed) ch_.ExitCompleted.Close();
}

}  // namespace

LinkChannels ConnectAgents(const std::string& path, const std::string& checkinName, bool /*active*/, LinkRunner runner,
                           std::vector<CommFunc> funcs, LinkOptions opts) {
  LinkChannels ch;
  // With no functions nothing would ever run, so the owner sees completion at once.
  if (funcs.empty()) {
    ch.ExitCompleted.Close();
    return ch;
  }
  // The link gets a copy of the channels, which shares their signals with the copy returned to the
  // owner.
  auto link = std::make_shared<Link>(path, checkinName, std::move(funcs), std::move(opts), ch);
  std::function<void()> body = [link] { link->Body(); };
  if (runner) {
    runner(std::move(body));
  } else {
    platform::task::Go("link", [body] { keepalong::Run(body); });
  }
  return ch;
}

Status QuerySampleWriter::Write(const api_client::QuerySample& s) {
  // The buffer is reused across writes. The encoder remembers which definitions it has already
  // sent, so only the first record of a connection carries them.
  buf_.clear();
  EncodeQuerySample(enc_, s, buf_);
  platform::net::WriteResult r =
      conn_->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf_.data()), buf_.size()));
  if (!r.Ok()) return Err(*r.Err);
  // A partial write is reported as an error rather than retried.
  if (r.Written != buf_.size()) return Err("short write");
  return {};
}

MetricAgentDataReader::MetricAgentDataReader(Conn conn)
    : conn_(std::move(conn)), dec_([c = conn_](std::span<uint8_t> buf) { return c->Read(buf); }) {}

Status MetricAgentDataReader::Read(MetricAgentData& d) { return DecodeMetricAgentData(dec_, d); }

}  // namespace zr::agents::common
