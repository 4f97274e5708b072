#pragma once
// The state of the agent's user-visible features (a state, a severity, an extra text and named
// attributes each), published as a whole to the service by SendLoop whenever something changed.
// A feature is driven by its setters or mirrored from a check-in State.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/checkin/checkin.h"
#include "api-client/client.h"
#include "api-client/records.h"
#include "core/polytick/polytick.h"
#include "platform/clock/clock.h"

namespace zr::agents::features {

enum class ServiceState : uint8_t {
  Uninitialized = 1,
  Unsupported = 2,
  Disabled = 3,
  Initializing = 4,
  Cancelled = 5,
  Ok = 6,
  SetupRequired = 7,
  TemporaryFailure = 8,
  Failed = 9,
};
// The state's name; "?" for any other value.
std::string_view String(ServiceState s);

enum class ServiceStateSeverity : uint8_t {
  DefaultSeverity = 0,  // the state's own default
  Info = 1,
  Warn = 2,
  Error = 3,
};
// "info", "warn", "error"; "?" for DefaultSeverity and any other value.
std::string_view String(ServiceStateSeverity s);
// The severity a state takes by default.
ServiceStateSeverity DefaultSeverityOf(ServiceState s);

// A registered feature. A state outside Unsupported..Failed or a severity above Error is a
// programming error: the setters throw zr::Panic "invalid state".
class Feature {
 public:
  virtual ~Feature() = default;
  // Every status stored for the check-in task becomes this feature's state.
  virtual void MirrorCheckin(const std::shared_ptr<checkin::State>& state) = 0;
  // The state, severity and extra text used whenever Ok is set; Uninitialized removes it.
  virtual void OverrideOkState(ServiceState s, ServiceStateSeverity v, std::string extra) = 0;
  // An empty name throws zr::Panic "blank attributes not allowed".
  virtual void SetAttribute(std::string name, std::string value) = 0;
  virtual void SetState(ServiceState s) = 0;
  virtual void SetStateExtra(ServiceState s, ServiceStateSeverity v, std::string extra) = 0;
  // The change only when the current state is (is not) cond.
  virtual void SetStateIf(ServiceState cond, ServiceState s, ServiceStateSeverity v, std::string extra) = 0;
  virtual void SetStateIfNot(ServiceState cond, ServiceState s, ServiceStateSeverity v, std::string extra) = 0;
};

// A new feature, Uninitialized; replaces an earlier one of the same name.
std::shared_ptr<Feature> Register(std::string name, std::string description);

// Where SendLoop publishes.
class ApiClient {
 public:
  virtual ~ApiClient() = default;
  virtual api_client::CallResult PublishFeatures(uint64_t host_id, std::string_view agent_name,
                                                 std::span<const api_client::AgentFeature> features) = 0;
};

// The service's agents endpoints as an ApiClient.
class AgentsClient final : public ApiClient {
 public:
  explicit AgentsClient(api_client::Client* client) : client_(client) {}
  api_client::CallResult PublishFeatures(uint64_t host_id, std::string_view agent_name,
                                         std::span<const api_client::AgentFeature> features) override;

 private:
  api_client::Client* client_;
};

// The loop's timing.
inline constexpr uint32_t kFirstSendDelay = 15;  // seconds after the start to the first look
inline constexpr uint32_t kSendInterval = 15;    // after a publish or an unchanged look
inline constexpr uint32_t kRetryInterval = 37;   // after a failed publish
inline constexpr uint32_t kSettleInterval = 3;   // from a change after a quiet look to its publish

// Publishes every feature when any changed, on the ticks of ticks; returns when it is closed.
void SendLoop(std::string_view agent_name, uint64_t host_id, ApiClient& api, const core::polytick::TickChan& ticks);

// The features as Go's %#v prints the list.
std::string GoSyntax(std::span<const api_client::AgentFeature> features);

// The package's clock (the real one unless a test sets another); c must outlive its use.
void SetClock(platform::clock::Clock& c);
// Tests only: forgets every feature.
void ResetForTest();

}  // namespace zr::agents::features
