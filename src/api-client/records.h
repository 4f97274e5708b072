#pragma once
// The records the agent exchanges with the service (and QuerySample, which goes to the co-located
// metrics agent instead). Plain values; the JSON shape of each is in records_json.h.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zr::api_client {

// One task's health in a check-in.
struct AgentTaskStatus {
  std::string Name{};
  std::string Status{};  // "Started", "OK", "Warn", "Error", "Timeout", "Unfinished", "Exited", ...
  std::string Event{};   // free text given with the status, often empty
  uint32_t Ts = 0;       // when the status was recorded
  bool operator==(const AgentTaskStatus&) const = default;
};

// The body of a check-in.
struct AgentStatus {
  int Pid = 0;
  std::string Version{};
  uint32_t Started = 0;
  std::string Sha{};  // build identifier
  uint32_t Ts = 0;
  std::vector<AgentTaskStatus> Tasks{};
  bool operator==(const AgentStatus&) const = default;
};

// One feature's published state.
struct AgentFeature {
  std::string Name{};
  std::string Description{};
  std::string State{};     // "Uninitialized" ... "Failed"
  std::string Severity{};  // "info", "warn" or "error"
  std::string StateExtra{};
  std::map<std::string, std::string> Attributes{};  // left out of the JSON when empty
  uint32_t Ts = 0;
  bool operator==(const AgentFeature&) const = default;
};

// One option in the configuration report.
struct ConfigElem {
  std::optional<std::string> Value{};  // null when absent
  std::string Source{};                // "cmdline", "environ", "cfgfile", "awsps", "api" or empty
  bool Sensitive = false;
  bool operator==(const ConfigElem&) const = default;
};

// The body of the configuration report: option name to element.
struct ConfigData {
  std::map<std::string, ConfigElem> Elems{};
  bool operator==(const ConfigData&) const = default;
};

// A service event.
struct Event {
  uint32_t Start = 0;
  std::string UUID{};  // 32 lower-case hexadecimal digits
  uint64_t Host = 0;
  std::string Type{};  // "Agent Startup", ...
  std::string Category{};
  std::string Group{};  // "system" when the poster leaves it empty
  std::string Metric{};
  double Duration = 0;
  std::string Level{};  // "info" or "warn"
  double Score = 0;
  uint64_t Digest = 0;  // query id the event concerns, or 0
  std::string Message{};
  std::string Meta{};
  std::string Action{};
  uint32_t Alert = 0;
  bool Internal = false;
  bool Resolved = false;
  bool operator==(const Event&) const = default;
};

// Query tag name to its values.
using QueryTags = std::map<std::string, std::vector<std::string>>;

// One element of a digest or tag upload.
struct Query {
  uint64_t Id = 0;
  uint32_t Created = 0;
  std::string Type{};
  std::string Digest{};             // normalised statement text
  std::optional<QueryTags> Tags{};  // null when absent
  bool operator==(const Query&) const = default;
};

// A rule a sample failed (never filled by this agent).
struct RuleResult {
  std::string Id{};
  std::string Message{};
  bool operator==(const RuleResult&) const = default;
};

// Why a sample's plan is missing (never filled by this agent).
struct ExplainError {
  int64_t Code = 0;
  std::string CodeStr{};
  std::string Message{};
  bool operator==(const ExplainError&) const = default;
};

// One sampled statement execution, for the metrics agent.
struct QuerySample {
  uint64_t Query = 0;  // query id
  std::string Database{};
  std::string User{};
  std::string Origin{};  // client address
  std::string ApplicationName{};
  uint64_t Host = 0;
  uint32_t Ts = 0;
  double Latency = 0;  // seconds
  std::string Text{};  // statement text as sampled (bytes)
  bool Truncated = false;
  std::string SampleError{};  // error codes, empty when none
  uint32_t SampleWarnings = 0;
  std::optional<std::string> Plan{};  // absent: no plan (none is ever carried here)
  std::vector<RuleResult> FailedRules{};
  std::optional<api_client::ExplainError> ExplainError{};
  std::string ConnectionId{};
  std::map<std::string, std::string> Internal{};  // name to bytes
  std::string TextEmptyReason{};                  // "sensitive-data", "sampling-disabled" or empty
  bool operator==(const QuerySample&) const = default;
};

}  // namespace zr::api_client
