#include "core/polytick/polytick.h"

#include <bit>
#include <mutex>
#include <optional>

#include "platform/panic.h"
#include "platform/sync/lock.h"
#include "platform/task/task.h"

namespace zr::core::polytick {
namespace {

using platform::chan::Select;
using platform::chan::Signal;

// Delivery history of the drop-rate rule: newest record in the lowest bit, 1 = delivered, 0 = a
// run of drops.
struct movingAverage {
  static constexpr uint32_t kMaxSamples = 31;
  uint32_t val = 0;
  uint32_t samples = 0;
  int64_t percentSuccess() const { return std::popcount(val) * 100 / 32; }
};

struct core;

class subscriber final : public Subscriber {
 public:
  subscriber(std::shared_ptr<core> owner, std::string name, int64_t dropped)
      : ch(platform::chan::Make<Time>(1)), owner(std::move(owner)), name(std::move(name)), dropped(dropped) {}

  TickChan C() override;
  const std::string& Name() const override { return name; }
  void Nuke() override;
  void NukeOnDroppedRate(int64_t pct) override;
  bool NukedByDroppedRate() override;
  void SetPeriod(int64_t period, int64_t phase) override;
  void Unsubscribe() override;

  // All below guarded by owner->mux (ch and name are fixed). The lock lives in the owner and the
  // ticker's loops hold it under its own name, which the lock analysis cannot equate with
  // owner->mux: these stay unannotated.
  void CloseLocked() {
    if (chClosed) return;
    chClosed = true;
    ch->Close();
  }
  // One delivery attempt of tick t; true when it replaced a tick that was never read.
  bool DeliverLocked(Time t);

  const TickChan ch;
  const std::shared_ptr<core> owner;
  const std::string name;
  bool started = false;
  bool chClosed = false;
  bool unsubscribed = false;
  bool nukedByLostTicks = false;
  bool lastTickLost = false;
  int64_t dropped;
  int64_t period = 1;
  int64_t ticksToSkip = 0;
  int64_t minSuccessPct = 0;
  std::optional<movingAverage> successPct;
};

// The shared state of a ticker: its handle, its subscriptions and its tasks all hold it.
struct core {
  platform::sync::BlockingMutex mux;
  std::map<std::string, std::shared_ptr<subscriber>> subscribers GUARDED_BY(mux);
  bool ticker GUARDED_BY(mux) = false;  // the periodic schedule runs
  Signal stopCh, finishCh;
  bool stopChClosed GUARDED_BY(mux) = false;
  bool finishChClosed GUARDED_BY(mux) = false;
  int64_t dropped GUARDED_BY(mux) = 0;
  platform::clock::Parker* waiting GUARDED_BY(mux) = nullptr;  // the tick task's wait, woken by Stop

  void CloseFinishIfDoneLocked() REQUIRES(mux) {
    if (stopChClosed && !finishChClosed && subscribers.empty()) {
      finishChClosed = true;
      finishCh.Close();
    }
  }
  void CloseAllLocked() REQUIRES(mux) {
    for (auto& [name, s] : subscribers) s->CloseLocked();
  }
  void Stop() {
    platform::sync::MutexLock lock(mux);
    if (stopChClosed) return;
    stopChClosed = true;
    stopCh.Close();
    ticker = false;
    if (waiting) waiting->Wake();
    CloseFinishIfDoneLocked();
  }
  std::shared_ptr<Subscriber> subscribe(const std::shared_ptr<core>& self, const std::string& name, bool dry) {
    platform::sync::MutexLock lock(mux);
    int64_t carried = 0;
    if (auto it = subscribers.find(name); it != subscribers.end()) {
      subscriber& old = *it->second;
      carried = old.dropped;
      if (!old.chClosed) {
        old.CloseLocked();
        old.unsubscribed = true;  // its later Unsubscribe must not remove the new entry
      }
    }
    auto s = std::make_shared<subscriber>(self, name, carried);
    if (stopChClosed || dry) s->CloseLocked();
    subscribers[name] = s;
    return s;
  }
  void Deliver(Time t) {
    platform::sync::MutexLock lock(mux);
    if (stopChClosed) return;  // a deadline that raced with Stop
    for (auto& [name, s] : subscribers)
      if (s->DeliverLocked(t)) ++dropped;
  }
  bool WaitUntil(platform::clock::Clock& clock, Time t);
  void Run(Duration period, Duration offset, platform::clock::Clock& clock);
};

TickChan subscriber::C() {
  platform::sync::MutexLock lock(owner->mux);
  started = true;
  return ch;
}

void subscriber::Nuke() {
  platform::sync::MutexLock lock(owner->mux);
  CloseLocked();
}

void subscriber::NukeOnDroppedRate(int64_t pct) {
  platform::sync::MutexLock lock(owner->mux);
  if (pct >= 1 && pct <= 99) {
    minSuccessPct = 100 - pct;
    successPct = movingAverage{};
  } else {
    minSuccessPct = 0;
    successPct.reset();
  }
  lastTickLost = false;
}

bool subscriber::NukedByDroppedRate() {
  platform::sync::MutexLock lock(owner->mux);
  return nukedByLostTicks;
}

void subscriber::SetPeriod(int64_t p, int64_t phase) {
  platform::sync::MutexLock lock(owner->mux);
  bool changed = true;
  if (p < 1) {
    period = 0;
    ticksToSkip = -1;  // never counts down to 0 again
  } else {
    changed = p != period;
    period = p;
    ticksToSkip = phase >= 0 && phase < p ? p - phase - 1 : 0;
  }
  if (changed && started && !chClosed) {
    // A tick of the old schedule still waiting counts as the first of the new one.
    if (ch->TryRecv().value && ticksToSkip > 0) --ticksToSkip;
  }
}

void subscriber::Unsubscribe() {
  platform::sync::MutexLock lock(owner->mux);
  if (!unsubscribed) {
    unsubscribed = true;
    owner->subscribers.erase(name);
  }
  CloseLocked();
  owner->CloseFinishIfDoneLocked();
}

bool subscriber::DeliverLocked(Time t) {
  if (!started || chClosed) return false;
  if (ticksToSkip != 0) {
    --ticksToSkip;
    return false;
  }
  ticksToSkip = period - 1;
  if (ch->TryRecv().value) {
    // The previous tick was never read: it is replaced.
    ++dropped;
    if (successPct && !lastTickLost) {
      lastTickLost = true;
      successPct->val <<= 1;
      if (successPct->samples < movingAverage::kMaxSamples) {
        ++successPct->samples;
      } else if (successPct->percentSuccess() < minSuccessPct) {
        nukedByLostTicks = true;
        CloseLocked();
        return true;
      }
    }
    ch->TrySend(t);
    return true;
  } else if (successPct) {
    lastTickLost = false;
    successPct->val = (successPct->val << 1) | 1;
    if (successPct->samples < movingAverage::kMaxSamples) ++successPct->samples;
  }
  ch->TrySend(t);
  return false;
}

// Waits on the clock until t or the stop, without allocating; true when stopped.
bool core::WaitUntil(platform::clock::Clock& clock, Time t) {
  platform::clock::Parker p;
  {
    platform::sync::MutexLock lock(mux);
    if (stopChClosed) return true;
    waiting = &p;
  }
  clock.ParkUntil(p, t);
  platform::sync::MutexLock lock(mux);
  waiting = nullptr;
  return stopChClosed;
}

void core::Run(Duration period, Duration offset, platform::clock::Clock& clock) {
  if (period <= Duration::zero()) throw Panic("polytick: non-positive tick period");
  const auto end = [this] {
    platform::sync::MutexLock lock(mux);
    CloseAllLocked();
  };
  if (offset >= Duration::zero()) {
    const Time now = clock.Now();
    const Duration c = now.time_since_epoch() % period;
    if (c != offset) {
      const Duration wait = c < offset ? offset - c : offset + period - c;
      if (WaitUntil(clock, now + wait)) return end();
    }
  }
  Time next = clock.Now() + period;
  {
    platform::sync::MutexLock lock(mux);
    if (stopChClosed) {
      CloseAllLocked();
      return;
    }
    ticker = true;
  }
  // An aligned ticker delivers its first tick at the aligned instant, not one period later.
  if (offset >= Duration::zero()) Deliver(clock.Now());
  while (!WaitUntil(clock, next)) {
    const Time now = clock.Now();
    Deliver(now);
    next += period;
    if (next <= now) next += period * ((now - next) / period + 1);  // missed ticks are skipped
  }
  end();
}

class ticker final : public Ticker, public std::enable_shared_from_this<ticker> {
 public:
  ticker() : c_(std::make_shared<core>()) {}
  ~ticker() override {
    c_->Stop();
    task_.Join();
  }
  void Start(Duration period, Duration offset, platform::clock::Clock& clock) {
    task_ = platform::task::Go("polytick", [c = c_, period, offset, &clock] { c->Run(period, offset, clock); });
  }

  int64_t Dropped() override {
    platform::sync::MutexLock lock(c_->mux);
    return c_->dropped;
  }
  std::map<std::string, int64_t> DroppedDetails() override {
    platform::sync::MutexLock lock(c_->mux);
    std::map<std::string, int64_t> out;
    for (const auto& [name, s] : c_->subscribers) out[name] = s->dropped;
    out["ticker"] = c_->dropped;
    return out;
  }
  std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) override { return c_->subscribe(c_, name, true); }
  Signal FinishCh() override { return c_->finishCh; }
  bool IsSubscribed(const std::string& name) override {
    platform::sync::MutexLock lock(c_->mux);
    return c_->subscribers.contains(name);
  }
  void Stop() override { c_->Stop(); }
  Signal StopCh() override { return c_->stopCh; }
  bool Stopped() override {
    platform::sync::MutexLock lock(c_->mux);
    return c_->stopChClosed;
  }
  std::shared_ptr<Subscriber> Subscribe(const std::string& name) override { return c_->subscribe(c_, name, false); }
  std::shared_ptr<Ticker> WithContext(Signal done) override {
    platform::task::Go("polytick.ctx", [c = c_, done] {
      bool cancelled = false;
      Select sel;
      sel.Recv(done, [&] { cancelled = true; });
      sel.Recv(c->stopCh, [] {});
      sel.Wait();
      if (cancelled) c->Stop();
    }).Detach();
    return shared_from_this();
  }

 private:
  std::shared_ptr<core> c_;
  platform::task::Task task_;
};

}  // namespace

std::shared_ptr<Ticker> New(Duration period, Duration offset, platform::clock::Clock& clock) {
  auto t = std::make_shared<ticker>();
  t->Start(period, offset, clock);
  return t;
}

}  // namespace zr::core::polytick
