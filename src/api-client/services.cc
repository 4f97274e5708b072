/*
 * Implements the endpoint wrappers. Each builds its path, either with AgentPath or as a fixed
 * text, and serializes its body with Marshal, MarshalList or Writer::Bytes. Send then stops before
 * any request if serialization failed and otherwise calls makeRequest. Endpoints whose reply
 * matters pass a ResultDecoder backed by DecodeTextMap, which fills either the caller's
 * ConfigReply or a map that is thrown away. MaskConfig and ConfigDataOf prepare configuration
 * reports, and DecodeTextMap reproduces Go's reading of a map[string]string, error texts included.
 */
#include "api-client/services.h"

#include <utility>

#include "api-client/records_json.h"
#include "platform/gofmt/gofmt.h"

namespace zr::api_client {

// Each service holds only the raw Client pointer, so the client must outlive the value returned
// here.
AgentsService Client::Agents() { return AgentsService(this); }
EventsService Client::Events() { return EventsService(this); }
QueriesService Client::Queries() { return QueriesService(this); }

namespace {

// One shared empty parameter set; query parameters such as version=1 are written into the path
// text instead.
const Params kNoParams;

std::string AgentPath(uint64_t host, std::string_view agent, std::string_view tail) {
  // Host is printed in decimal and agent is inserted as given. For example, host 42, agent "a" and
  // tail "checkin" give /hosts/42/agents/a/checkin.
  return platform::gofmt::Sprintf("/hosts/%d/agents/%s/", host, agent) + std::string(tail);
}

CallResult Send(Client* c, std::string_view method, const std::string& path, Result<std::string> body,
                const ResultDecoder* result = nullptr) {
  // A failed serialization, such as a NaN or infinite float, returns its error with no response
  // and makes no request.
  if (!body) return CallResult{std::nullopt, body.error()};
  return c->makeRequest(method, path, kNoParams, std::optional<std::string>(std::move(*body)), result);
}

// The JSON type names Go's decoder uses in "cannot unmarshal" errors.
std::string_view KindName(const nlohmann::json& v) {
  // Any value that is not an object, array, string or bool is named number. DecodeTextMap handles
  // null before calling this, so null never arrives here.
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  return "number";
}

}  // namespace

CallResult AgentsService::CheckIn(uint64_t host, std::string_view agent, int pid, std::string version, uint32_t started,
                                  std::string sha, uint32_t ts, std::vector<AgentTaskStatus> tasks) {
  // The arguments are moved into the record in its field order, which is also the JSON key order.
  AgentStatus status{pid, std::move(version), started, std::move(sha), ts, std::move(tasks)};
  return Send(client_, "POST", AgentPath(host, agent, "checkin"), Marshal(status));
}

CallResult AgentsService::PublishFeatures(uint64_t host, std::string_view agent,
                                          std::span<const AgentFeature> features) {
  return Send(client_, "POST", AgentPath(host, agent, "features"), MarshalList(features));
}

AgentsService::ConfigReply AgentsService::GetConfig(uint64_t host, std::string_view agent) {
  ConfigReply reply;
  // The decoder captures reply by reference; it runs only inside Send, before reply is returned.
  const ResultDecoder decode = [&reply](const nlohmann::json& doc) { return DecodeTextMap(doc, reply.Values); };
  // The GET request still carries the body {} rather than no body.
  reply.Result = Send(client_, "GET", AgentPath(host, agent, "config"), std::string("{}"), &decode);
  return reply;
}

CallResult AgentsService::ReportConfig(uint64_t host, std::string_view agent, const ConfigData& config) {
  std::map<std::string, std::string> dropped;
  // The reply is decoded only so that a reply other than an object of texts becomes the call's
  // error; the decoded map is then dropped.
  const ResultDecoder decode = [&dropped](const nlohmann::json& doc) { return DecodeTextMap(doc, dropped); };
  // Only the masked copy is serialized, so the caller's config stays unchanged.
  return Send(client_, "PUT", AgentPath(host, agent, "config/current?version=1"), Marshal(MaskConfig(config)), &decode);
}

CallResult AgentsService::SendProfile(uint64_t host, std::string_view agent, std::string_view kind,
                                      std::string_view profile) {
  json::Writer w;
  // The profile goes out as one base-64 JSON string; for example, the four bytes p, p, 0, 1 become
  // "cHAAAQ==".
  w.Bytes(profile);
  return Send(client_, "POST", AgentPath(host, agent, "profiles/" + std::string(kind)), std::move(w).Finish());
}

CallResult EventsService::Create(Event& event) {
  // The default is written into the caller's record, so it remains after the call.
  if (event.Group.empty()) event.Group = "system";
  return Send(client_, "POST", "/events", Marshal(event));
}

CallResult QueriesService::BulkCreate(std::span<const Query> queries) {
  return Send(client_, "PUT", "/queries", MarshalList(queries));
}

namespace {
// Adapts QueriesService to the QueriesUploader interface, so a recording uploader can stand in for
// it.
class ClientUploader final : public QueriesUploader {
 public:
  explicit ClientUploader(Client* client) : svc_(client) {}
  CallResult BulkCreate(std::span<const Query> queries) override { return svc_.BulkCreate(queries); }

 private:
  QueriesService svc_;
};
}  // namespace

std::shared_ptr<QueriesUploader> UploaderOf(Client* client) { return std::make_shared<ClientUploader>(client); }

ConfigData MaskConfig(const ConfigData& config) {
  ConfigData out;
  for (const auto& [name, elem] : config.Elems) {
    ConfigElem copy = elem;
    // A value is masked only when it is present and non-empty, so null and "" pass through. A
    // Sensitive element keeps its flag, which still appears in the JSON.
    if (copy.Value && !copy.Value->empty() && (name.starts_with("secret-") || copy.Sensitive)) {
      copy.Value = std::string(kSecretValue);
    }
    out.Elems.emplace(name, std::move(copy));
  }
  return out;
}

ConfigData ConfigDataOf(const config::CurrentOptions& options) {
  ConfigData out;
  // Copies value, source and sensitivity for each option; no masking happens here.
  for (const auto& [name, opt] : options) out.Elems.emplace(name, ConfigElem{opt.Value, opt.Source, opt.Sensitive});
  return out;
}

// A reply read as Go reads it into a map of texts: null leaves the map as it was, a null member
// reads as the empty text, and anything else than an object of texts is the decoder's error.
Status DecodeTextMap(const nlohmann::json& doc, std::map<std::string, std::string>& out) {
  if (doc.is_null()) return {};
  if (!doc.is_object()) {
    return Err(std::string("json: cannot unmarshal ") + std::string(KindName(doc)) +
               " into Go value of type map[string]string");
  }
  // Members are first collected into a local map. They are merged only after every member has
  // proved to be a text or null, so a failure leaves out untouched.
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : doc.items()) {
    if (v.is_null()) {
      m.emplace(k, std::string());
      continue;
    }
    if (!v.is_string()) {
      return Err(std::string("json: cannot unmarshal ") + std::string(KindName(v)) + " into Go value of type string");
    }
    m[k] = v.get<std::string>();
  }
  // Merging overwrites the keys already in out and keeps the rest, so entries the reply does not
  // name survive.
  for (auto& [k, v] : m) out[k] = std::move(v);
  return {};
}

}  // namespace zr::api_client
