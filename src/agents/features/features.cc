/*
 * Keeps a process-wide registry of named features behind one mutex, and SendLoop publishes them.
 * Setters validate the state, apply any Ok override and the default severity, and set the
 * registry's dirty flag only when state, severity or attributes really change. SendLoop checks
 * that flag on each due tick. After a quiet look it waits a short settle time, then posts the
 * whole list through an ApiClient, comparing against the last successful post only to log what
 * changed. A check-in State can drive a feature through a subscription that maps status words to
 * states.
 */
#include "agents/features/features.h"

#include <atomic>
#include <map>
#include <optional>
#include <utility>

#include "api-client/services.h"
#include "core/ts/ts.h"
#include "log/log.h"
#include "platform/gofmt/gofmt.h"
#include "platform/panic.h"
#include "platform/sync/lock.h"

namespace zr::agents::features {
namespace {

using api_client::AgentFeature;
using platform::clock::Clock;
using platform::sync::BlockingMutex;
using platform::sync::MutexLock;

// SetClock writes this with release and UnixNow reads it with acquire, so a clock installed by a
// test is seen by setters and loops on other threads.
std::atomic<Clock*> packageClock{&platform::clock::Real()};
uint32_t UnixNow() { return core::ts::FromTime(packageClock.load(std::memory_order_acquire)->Now()).v; }

using Attributes = std::map<std::string, std::string>;

// A new feature is Uninitialized with DefaultSeverity, which String prints as "?". Held as
// okState_, an Uninitialized state means no override is set.
struct featureState {
  ServiceState state = ServiceState::Uninitialized;
  ServiceStateSeverity stateSeverity = ServiceStateSeverity::DefaultSeverity;
  std::string stateExtra;
};

class feature;

// Guards the registry, the dirty flag and every field of every feature.
BlockingMutex featuresMux;

struct Registry {
  std::map<std::string, std::shared_ptr<feature>> features GUARDED_BY(featuresMux);
  bool dirty GUARDED_BY(featuresMux) = false;
};

Registry& featureRegistry() {
  static Registry* r = new Registry();  // outlives every task that still sets states at exit
  return *r;
}

bool ValidState(ServiceState s) {
  const auto v = static_cast<uint8_t>(s);
  return v >= 1 && v <= 9;
}
bool ValidSeverity(ServiceStateSeverity v) { return static_cast<uint8_t>(v) <= 3; }

// Equal when both have the same number of entries and each name of b reads the same in a (a
// missing name reads as the empty text).
bool SameAttributes(const Attributes& a, const Attributes& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : b) {
    auto it = a.find(k);
    if ((it == a.end() ? std::string() : it->second) != v) return false;
  }
  return true;
}

class feature final : public Feature, public std::enable_shared_from_this<feature> {
 public:
  feature(std::string name, std::string description)
      : name_(std::move(name)), description_(std::move(description)), stateLastTs_(UnixNow()) {}

  // The callback holds only a weak pointer. It does nothing once the registry and every caller
  // have dropped the feature, and it never keeps the feature alive.
  void MirrorCheckin(const std::shared_ptr<checkin::State>& state) override {
    // A feature registered again under its name drops out of the mirror.
    state->Subscribe([self = weak_from_this()](const std::string& status) {
      if (auto f = self.lock()) f->Mirror(status);
    });
  }

  // Stores the override without touching the current state, so it takes effect at the next Ok
  // passed to Change. Uninitialized passes this check, and because Change tests for exactly that
  // state, it clears the override.
  void OverrideOkState(ServiceState s, ServiceStateSeverity v, std::string extra) override {
    if (s == static_cast<ServiceState>(0) || !ValidState(s) || !ValidSeverity(v)) throw zr::Panic("invalid state");
    MutexLock l(featuresMux);
    okState_ = featureState{s, v, std::move(extra)};
  }

  // The first call creates the map and stores even an empty value. After that, a value equal to
  // what the name already reads (a missing name reads as empty) returns early and leaves the
  // timestamp and dirty flag alone. For example, setting an absent b to "" stores nothing.
  void SetAttribute(std::string name, std::string value) override {
    if (name.empty()) throw zr::Panic("blank attributes not allowed");
    Registry& r = featureRegistry();
    MutexLock l(featuresMux);
    if (!attributes_) {
      attributes_.emplace();
    } else {
      auto it = attributes_->find(name);
      if ((it == attributes_->end() ? std::string() : it->second) == value) return;
    }
    (*attributes_)[std::move(name)] = std::move(value);
    stateLastTs_ = UnixNow();
    r.dirty = true;
  }

  void SetState(ServiceState s) override { SetStateExtra(s, ServiceStateSeverity::DefaultSeverity, ""); }

  void SetStateExtra(ServiceState s, ServiceStateSeverity v, std::string extra) override {
    Registry& r = featureRegistry();
    MutexLock l(featuresMux);
    Change(r, s, v, std::move(extra));
  }

  void SetStateIf(ServiceState cond, ServiceState s, ServiceStateSeverity v, std::string extra) override {
    Registry& r = featureRegistry();
    MutexLock l(featuresMux);
    if (current_.state == cond) Change(r, s, v, std::move(extra));
  }

  void SetStateIfNot(ServiceState cond, ServiceState s, ServiceStateSeverity v, std::string extra) override {
    Registry& r = featureRegistry();
    MutexLock l(featuresMux);
    if (current_.state != cond) Change(r, s, v, std::move(extra));
  }

  // Copies the feature under the caller's lock so SendLoop can post the copy after unlocking. A
  // feature that never had an attribute set publishes an empty map.
  AgentFeature Published() const REQUIRES(featuresMux) {
    AgentFeature f;
    f.Name = name_;
    f.Description = description_;
    f.State = std::string(String(current_.state));
    f.Severity = std::string(String(current_.stateSeverity));
    f.StateExtra = current_.stateExtra;
    if (attributes_) f.Attributes = *attributes_;
    f.Ts = stateLastTs_;
    return f;
  }

 private:
  // Runs from the check-in callback without featuresMux held, because SetStateExtra takes that
  // lock itself. A status word with no table entry is logged as a warning and ignored.
  void Mirror(const std::string& status) {
    static const std::map<std::string_view, std::pair<ServiceState, std::string_view>> kMirror = {
        {checkin::kStarted, {ServiceState::Initializing, ""}},
        {checkin::kOK, {ServiceState::Ok, ""}},
        {checkin::kWarn, {ServiceState::TemporaryFailure, ""}},
        {checkin::kError, {ServiceState::TemporaryFailure, ""}},
        {checkin::kTimeout, {ServiceState::TemporaryFailure, "timeout"}},
        {checkin::kUnfinished, {ServiceState::TemporaryFailure, "incorrect or missing db credentials"}},
        {checkin::kExited, {ServiceState::Failed, ""}},
        {checkin::kExitedOK, {ServiceState::Cancelled, ""}},
        {checkin::kExitedWarn, {ServiceState::Failed, ""}},
    };
    auto it = kMirror.find(status);
    if (it == kMirror.end()) {
      log::Warnln("MirrorCheckin: unknown checkin state", status);
      return;
    }
    SetStateExtra(it->second.first, ServiceStateSeverity::DefaultSeverity, std::string(it->second.second));
  }

  // Rejects 0, Uninitialized and anything above Failed. Ok is swapped for the override if one is
  // set, and then DefaultSeverity is resolved (for example, TemporaryFailure becomes Warn). Only a
  // change of state or severity marks dirty and replaces current_, so a new extra text on its own
  // is dropped, and Ok always carries an empty extra. The timestamp moves on every valid call,
  // even when nothing changed.
  void Change(Registry& r, ServiceState s, ServiceStateSeverity v, std::string extra) REQUIRES(featuresMux) {
    const auto sv = static_cast<uint8_t>(s);
    if (sv < 2 || sv > 9 || !ValidSeverity(v)) throw zr::Panic("invalid state");
    if (s == ServiceState::Ok && okState_.state != ServiceState::Uninitialized) {
      s = okState_.state;
      v = okState_.stateSeverity;
      extra = okState_.stateExtra;
    }
    if (v == ServiceStateSeverity::DefaultSeverity) v = DefaultSeverityOf(s);
    if (s != current_.state || v != current_.stateSeverity) {
      r.dirty = true;
      current_ = featureState{s, v, s == ServiceState::Ok ? std::string() : std::move(extra)};
    }
    stateLastTs_ = UnixNow();
  }

  const std::string name_;
  const std::string description_;
  featureState current_ GUARDED_BY(featuresMux);
  featureState okState_ GUARDED_BY(featuresMux);
  std::optional<Attributes> attributes_ GUARDED_BY(featuresMux);
  uint32_t stateLastTs_ GUARDED_BY(featuresMux);
};

void AppendQuoted(std::string& out, std::string_view s) { out += platform::gofmt::Sprintf("%q", s); }

}  // namespace

std::string_view String(ServiceState s) {
  static constexpr std::string_view kNames[] = {"Uninitialized", "Unsupported",      "Disabled",
                                                "Initializing",  "Cancelled",        "Ok",
                                                "SetupRequired", "TemporaryFailure", "Failed"};
  // Values 1 to 9 index the table at v-1, so 8 gives kNames[7], "TemporaryFailure". Zero and
  // anything above 9 give "?".
  const auto v = static_cast<uint8_t>(s);
  return v >= 1 && v <= 9 ? kNames[v - 1] : "?";
}

std::string_view String(ServiceStateSeverity s) {
  switch (s) {
    case ServiceStateSeverity::Info: return "info";
    case ServiceStateSeverity::Warn: return "warn";
    case ServiceStateSeverity::Error: return "error";
    default: return "?";
  }
}

ServiceStateSeverity DefaultSeverityOf(ServiceState s) {
  switch (s) {
    case ServiceState::SetupRequired:
    case ServiceState::TemporaryFailure: return ServiceStateSeverity::Warn;
    case ServiceState::Failed: return ServiceStateSeverity::Error;
    default: return ServiceStateSeverity::Info;
  }
}

std::shared_ptr<Feature> Register(std::string name, std::string description) {
  // The name is copied here because the original is moved into the map key below. Building the
  // feature before locking keeps the allocation outside the lock. The assignment drops the
  // registry's hold on any earlier feature of the same name.
  auto f = std::make_shared<feature>(name, std::move(description));
  Registry& r = featureRegistry();
  MutexLock l(featuresMux);
  r.features[std::move(name)] = f;
  r.dirty = true;
  return f;
}

api_client::CallResult AgentsClient::PublishFeatures(uint64_t host_id, std::string_view agent_name,
                                                     std::span<const AgentFeature> features) {
  return client_->Agents().PublishFeatures(host_id, agent_name, features);
}

// Empty attributes print as map[string]string(nil) and Ts prints in hex, so Ts 255 becomes
// Ts:0xff. Attributes appear in the map's key order.
std::string GoSyntax(std::span<const AgentFeature> features) {
  std::string out = "[]apiclient.AgentFeature{";
  bool first = true;
  for (const AgentFeature& f : features) {
    if (!first) out += ", ";
    first = false;
    out += "apiclient.AgentFeature{Name:";
    AppendQuoted(out, f.Name);
    out += ", Description:";
    AppendQuoted(out, f.Description);
    out += ", State:";
    AppendQuoted(out, f.State);
    out += ", Severity:";
    AppendQuoted(out, f.Severity);
    out += ", StateExtra:";
    AppendQuoted(out, f.StateExtra);
    out += ", Attributes:map[string]string";
    if (f.Attributes.empty()) {
      out += "(nil)";
    } else {
      out += '{';
      bool firstAttr = true;
      for (const auto& [k, v] : f.Attributes) {
        if (!firstAttr) out += ", ";
        firstAttr = false;
        AppendQuoted(out, k);
        out += ':';
        AppendQuoted(out, v);
      }
      out += '}';
    }
    out += platform::gofmt::Sprintf(", Ts:0x%x}", f.Ts);
  }
  out += '}';
  return out;
}

// Receives every tick but acts only from second next onward. A clean look sets settle; the next
// dirty look then only moves next 3 s ahead, so a burst of changes goes out together. A dirty look
// with settle clear publishes. For example, quiet at 30 and a change at 40 means the look at 40
// sets next to 43, and the publish happens at 43. Settle starts clear, so the first due look
// publishes at once.
void SendLoop(std::string_view agent_name, uint64_t host_id, ApiClient& api, const core::polytick::TickChan& ticks) {
  Registry& r = featureRegistry();
  uint32_t next = UnixNow() + kFirstSendDelay;
  bool settle = false;
  std::map<std::string, AgentFeature> last;  // the last published set, by name
  while (auto tick = ticks->Recv()) {
    const uint32_t t = core::ts::FromTime(*tick).v;
    if (t < next) continue;
    std::vector<AgentFeature> list;
    std::vector<AgentFeature> changed;
    {
      MutexLock l(featuresMux);
      if (!r.dirty) {
        settle = true;
        continue;
      }
      if (settle) {
        next = t + kSettleInterval;
        settle = false;
        continue;
      }
      // Dirty is cleared before copying, so any setter that runs after the unlock marks the next
      // look. Changes are judged against the last successful post by state, severity, extra and
      // attributes only, not by Ts or description.
      r.dirty = false;
      for (const auto& [name, f] : r.features) {
        AgentFeature a = f->Published();
        auto it = last.find(a.Name);
        if (it == last.end() || it->second.State != a.State || it->second.Severity != a.Severity ||
            it->second.StateExtra != a.StateExtra || !SameAttributes(it->second.Attributes, a.Attributes)) {
          changed.push_back(a);
        }
        list.push_back(std::move(a));
      }
    }
    if (changed.empty()) {
      next = t + kSendInterval;
      continue;
    }
    if (changed.size() == list.size()) {
      log::Printf("features.SendLoop: %s", GoSyntax(list));
    } else {
      log::Printf("features.SendLoop changed: %s", GoSyntax(changed));
    }
    // Posting happens outside the lock so a slow service never blocks setters. The whole list is
    // sent even when only one feature changed.
    const api_client::CallResult res = api.PublishFeatures(host_id, agent_name, list);
    if (res.Err) {
      log::Warnln("SendLoop error:", *res.Err);
      // A failure keeps last and sets dirty again. The look 37 s later then posts without a settle
      // delay, because settle is still clear, and logs changes relative to the last successful
      // post.
      next = t + kRetryInterval;
      MutexLock l(featuresMux);
      r.dirty = true;
      continue;
    }
    next = t + kSendInterval;
    last.clear();
    for (auto& a : list) {
      std::string name = a.Name;
      last.emplace(std::move(name), std::move(a));
    }
  }
}

void SetClock(Clock& c) { packageClock.store(&c, std::memory_order_release); }

void ResetForTest() {
  Registry& r = featureRegistry();
  MutexLock l(featuresMux);
  r.features.clear();
  r.dirty = false;
}

}  // namespace zr::agents::features
