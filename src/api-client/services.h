#pragma once
// The service's endpoints, as thin wrappers over Client::makeRequest: each formats its path (host
// id in decimal, agent name and profile kind inserted as they are), names its body and, where the
// reply matters, decodes it. Every operation returns what makeRequest returned; none handles an
// error of its own.
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/client.h"
#include "api-client/records.h"
#include "config/config.h"

namespace zr::api_client {

// The agent's own endpoints under a host.
class AgentsService {
 public:
  explicit AgentsService(Client* client) : client_(client) {}

  // POST /hosts/<host>/agents/<agent>/checkin with the AgentStatus made of the arguments.
  CallResult CheckIn(uint64_t host, std::string_view agent, int pid, std::string version, uint32_t started,
                     std::string sha, uint32_t ts, std::vector<AgentTaskStatus> tasks);
  // POST /hosts/<host>/agents/<agent>/features with the whole list.
  CallResult PublishFeatures(uint64_t host, std::string_view agent, std::span<const AgentFeature> features);

  struct ConfigReply {
    std::map<std::string, std::string> Values;  // option name to value text; empty without a body
    CallResult Result;
  };
  // GET /hosts/<host>/agents/<agent>/config with the body {}; the reply is an object of texts.
  ConfigReply GetConfig(uint64_t host, std::string_view agent);
  // PUT /hosts/<host>/agents/<agent>/config/current?version=1 with a masked copy of config; the
  // reply is read as an object of texts and dropped.
  CallResult ReportConfig(uint64_t host, std::string_view agent, const ConfigData& config);
  // POST /hosts/<host>/agents/<agent>/profiles/<kind> with the profile as one base-64 JSON string.
  CallResult SendProfile(uint64_t host, std::string_view agent, std::string_view kind, std::string_view profile);

 private:
  Client* client_;
};

class EventsService {
 public:
  explicit EventsService(Client* client) : client_(client) {}
  // POST /events. An empty Group becomes "system" in the caller's record first.
  CallResult Create(Event& event);

 private:
  Client* client_;
};

class QueriesService {
 public:
  explicit QueriesService(Client* client) : client_(client) {}
  // PUT /queries with the list.
  CallResult BulkCreate(std::span<const Query> queries);

 private:
  Client* client_;
};

// What the digest and tag uploads need of the service: one PUT /queries. Tests record it.
class QueriesUploader {
 public:
  virtual ~QueriesUploader() = default;
  virtual CallResult BulkCreate(std::span<const Query> queries) = 0;
};

// The uploader of a client's queries service; the client must outlive it.
std::shared_ptr<QueriesUploader> UploaderOf(Client* client);

// The value the configuration report sends in place of a secret.
inline constexpr std::string_view kSecretValue = "secret";
// A copy of config in which every present, non-empty value of an option named "secret-..." or
// marked Sensitive reads "secret".
ConfigData MaskConfig(const ConfigData& config);
// A reply read as Go reads it into a map of texts: null leaves out as it was, a null member reads
// as the empty text; anything but an object of texts is Go's decoding error, out untouched.
Status DecodeTextMap(const nlohmann::json& doc, std::map<std::string, std::string>& out);
// The configuration report of an option set's current state.
ConfigData ConfigDataOf(const config::CurrentOptions& options);

}  // namespace zr::api_client
