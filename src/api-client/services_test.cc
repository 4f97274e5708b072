/*
 * Drives each endpoint against the fake HTTPS service. For each call it checks the recorded
 * method, path, gzip encoding and exact body bytes, then, when Go is installed, asks the Go reader
 * whether the service side accepts that body. ServicesTest counts the records already seen, so
 * Last returns exactly the one request made since the previous call. Further tests cover the Go
 * reader's strictness, event group defaulting, configuration replies in several framings, secret
 * masking, read-only mode, and a serialization failure that must send nothing.
 */
#include "api-client/services.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api-client/testing_service.h"

namespace zr::api_client {
namespace {

using testing::FakeService;
using testing::GoReader;

class ServicesTest : public ::testing::Test {
 protected:
  // A fake that did not start fails the test at once, rather than letting every call fail on its
  // own.
  void SetUp() override { ASSERT_TRUE(svc_.Ok()) << "no fake service"; }
  Client* client() { return svc_.client(); }
  std::vector<nlohmann::json> Records() { return svc_.Fake().Records(); }
  // The one request recorded since the last call.
  nlohmann::json Last() {
    auto r = Records();
    // Expects exactly one new record since the previous call. seen_ then moves to the new count,
    // so the next Last checks the next request.
    EXPECT_EQ(r.size(), seen_ + 1);
    seen_ = r.size();
    // With no records it returns an empty object, so the caller's field checks fail instead of
    // reading past the end.
    return r.empty() ? nlohmann::json::object() : r.back();
  }
  // Go's service side reads the body of a recorded request and writes it back byte for byte.
  void ExpectGoReads(const nlohmann::json& rec) {
    if (!GoReader::Get().Available()) return;  // the golden table still binds the bytes
    // Check returns "ok" or the reason the Go side refuses the body.
    EXPECT_EQ(GoReader::Get().Check(rec["method"], rec["path"], FakeService::Body(rec)), "ok") << rec.dump();
  }

  testing::Service svc_;
  size_t seen_ = 0;
};

TEST_F(ServicesTest, EveryEndpointSendsWhatTheServiceReads) {
  AgentsService agents = client()->Agents();
  struct Case {
    std::function<CallResult()> call;
    std::string method, path, body;
  };
  // Aggregate order is start, uuid, host, type; Group is left empty so that Create fills it in.
  Event startup{1609459200, "00112233445566778899aabbccddeeff", 42, "Agent Startup"};
  startup.Level = "info";
  startup.Message = "a <b> & \b\f\xff";
  const std::vector<AgentFeature> features = {
      {"Query Metrics", "On-host query metrics", "Ok", "info", "", {}, 5},
      {"Query Samples", "Query samples", "Disabled", "info", "", {{"b", "1"}}, 6}};
  // The first id is (1<<53)+1 = 9007199254740993, the first integer a double cannot hold exactly,
  // which checks that ids go out as decimal strings. The first query has no tags, so its tags are
  // written as null.
  const std::vector<Query> queries = {{(1ULL << 53) + 1, 0, "", "SELECT ?", std::nullopt},
                                      {7, 0, "", "", QueryTags{{"app", {"x", "y"}}}}};
  ConfigData config;
  // With a source set and sensitive false, the body carries value and source but no sensitive key.
  config.Elems["log-level"] = ConfigElem{"4", "cmdline", false};
  // Every expected path starts with /v2, which the paths the wrappers build do not contain, so the
  // prefix is added below them.
  const std::vector<Case> cases = {
      {[&] {
         // The task's empty event still appears as "", because AgentTaskStatus writes every key.
         return agents.CheckIn(42, "zr-pgsql-query", 7, "1.0", 100, "abc", 160, {{"Pcap", "OK", "", 150}});
       },
       "POST", "/v2/hosts/42/agents/zr-pgsql-query/checkin",
       R"({"pid":7,"version":"1.0","started":100,"sha":"abc","ts":160,"tasks":[{"name":"Pcap","status":"OK","event":"","ts":150}]})"},
      {[&] { return agents.PublishFeatures(42, "zr-pgsql-query", features); }, "POST",
       "/v2/hosts/42/agents/zr-pgsql-query/features",
       R"([{"name":"Query Metrics","description":"On-host query metrics","state":"Ok","severity":"info","extra":"","ts":5},)"
       R"({"name":"Query Samples","description":"Query samples","state":"Disabled","severity":"info","extra":"","attributes":{"b":"1"},"ts":6}])"},
      {[&] { return agents.GetConfig(42, "zr-pgsql-query").Result; }, "GET",
       "/v2/hosts/42/agents/zr-pgsql-query/config", "{}"},
      {[&] { return agents.ReportConfig(42, "zr-pgsql-query", config); }, "PUT",
       "/v2/hosts/42/agents/zr-pgsql-query/config/current?version=1",
       R"({"Elems":{"log-level":{"value":"4","source":"cmdline"}}})"},
      {[&] { return agents.SendProfile(42, "zr-pgsql-query", "cpu", std::string("pp\0\1", 4)); }, "POST",
       "/v2/hosts/42/agents/zr-pgsql-query/profiles/cpu", R"("cHAAAQ==")"},
      {[&] { return client()->Events().Create(startup); }, "POST", "/v2/events",
       R"({"start":1609459200,"uuid":"00112233445566778899aabbccddeeff","host":42,"type":"Agent Startup",)"
       R"("group":"system","metric":"","duration":0,"level":"info","score":0,"digest":"0",)"
       R"("message":"a \u003cb\u003e \u0026 \u0008\u000c\ufffd","meta":""})"},
      {[&] { return client()->Queries().BulkCreate(queries); }, "PUT", "/v2/queries",
       R"([{"id":"9007199254740993","created":0,"type":"","digest":"SELECT ?","tags":null},)"
       R"({"id":"7","created":0,"type":"","digest":"","tags":{"app":["x","y"]}}])"},
  };
  for (const Case& c : cases) {
    const CallResult r = c.call();
    // On a failed call, the error text is printed to show why.
    EXPECT_TRUE(r.Ok()) << c.path << ": " << (r.Err ? r.Err->Text() : "");
    const nlohmann::json rec = Last();
    EXPECT_EQ(rec["method"], c.method);
    EXPECT_EQ(rec["path"], c.path);
    EXPECT_EQ(FakeService::Body(rec), c.body) << c.path;
    // Every request body, the GET's included, is expected to be sent gzip-compressed.
    EXPECT_EQ(FakeService::HeaderOf(rec, "Content-Encoding"), "gzip") << c.path;
    ExpectGoReads(rec);
  }
  // The event's group was set in the caller's record.
  EXPECT_EQ(startup.Group, "system");
}

// The reader is strict: what the service would refuse or write differently is not "ok".
TEST(GoReaderTest, RefusesWhatTheServiceWouldNotRead) {
  // The test is skipped rather than failed when Go is absent, since the reader cannot be built.
  if (!GoReader::Get().Available()) GTEST_SKIP() << "go not installed";
  const std::string ok = R"({"pid":1,"version":"","started":0,"sha":"","ts":0,"tasks":[]})";
  struct {
    const char* path;
    std::string body;
    bool accepted;
  } cases[] = {
      {"/v2/hosts/1/agents/a/checkin", ok, true},
      {"/v2/hosts/1/agents/a/checkin", R"({"pid":1,"version":"","started":0,"sha":"","ts":0,"tasks":[],"x":1})", false},
      {"/v2/hosts/1/agents/a/checkin", R"({"version":"","pid":1,"started":0,"sha":"","ts":0,"tasks":[]})", false},
      {"/v2/hosts/1/agents/a/checkin", ok + " {}", false},
      {"/v2/hosts/1/agents/a/checkin", R"({"pid":"1"})", false},
      {"/v2/hosts/1/agents/a/unknown", ok, false},
  };
  // The refused cases cover an extra key, keys out of order, trailing data after the object, a
  // wrong type and an unknown path.
  for (const auto& c : cases) {
    EXPECT_EQ(GoReader::Get().Check("POST", c.path, c.body) == "ok", c.accepted) << c.body;
  }
}

TEST_F(ServicesTest, CreateKeepsAGivenGroup) {
  Event e;
  e.Group = "db";
  // A given group is kept both in the sent body and in the caller's record.
  ASSERT_TRUE(client()->Events().Create(e).Ok());
  EXPECT_EQ(nlohmann::json::parse(FakeService::Body(Last()))["group"], "db");
  EXPECT_EQ(e.Group, "db");
}

TEST_F(ServicesTest, GetConfigReplies) {
  struct Case {
    nlohmann::json rule;
    std::map<std::string, std::string> values;
    std::string err;
  };
  // Each rule tells the fake how to answer: with a body, with an empty reply, or chunked. Replies
  // of {}, null, empty and chunked-empty all give no values and no error, while a number member
  // gives Go's error text with no values.
  const Case cases[] = {
      {{{"body", "{}"}}, {}, ""},
      {{{"mode", "empty"}}, {}, ""},
      {{{"mode", "chunked"}, {"body", ""}}, {}, ""},
      {{{"body", "null"}}, {}, ""},
      {{{"body", R"({"a":1})"}}, {}, "json: cannot unmarshal number into Go value of type string"},
      {{{"body", R"({"max-conn":"123"})"}}, {{"max-conn", "123"}}, ""},
      {{{"body", R"({"max-conn":"123"})"}, {"mode", "chunked"}}, {{"max-conn", "123"}}, ""},
  };
  for (const Case& c : cases) {
    svc_.Fake().Answer(c.rule);
    // Each call builds a fresh ConfigReply, so values from an earlier case cannot carry over.
    const auto reply = client()->Agents().GetConfig(9, "a");
    EXPECT_EQ(reply.Values, c.values) << c.rule.dump();
    EXPECT_EQ(reply.Result.Err ? reply.Result.Err->Text() : "", c.err) << c.rule.dump();
    const nlohmann::json rec = Last();
    EXPECT_EQ(rec["method"], "GET");
    // The request body stays {} whatever the reply is.
    EXPECT_EQ(FakeService::Body(rec), "{}");
    EXPECT_EQ(FakeService::HeaderOf(rec, "Content-Encoding"), "gzip");
  }
}

TEST_F(ServicesTest, ReportConfigMasksSecrets) {
  ConfigData config;
  // The elements cover each MaskConfig branch: a named secret, named secrets that are empty or
  // absent, a Sensitive value, a Sensitive empty value, a plain option, and a name that contains
  // secret- but does not start with it.
  config.Elems = {
      {"secret-key", {"hunter2", "cfgfile", false}}, {"secret-empty", {"", "", false}},
      {"secret-absent", {std::nullopt, "", false}},  {"api-token", {"tok-123", "cmdline", true}},
      {"sensitive-empty", {"", "", true}},           {"log-level", {"4", "environ", false}},
      {"not-secret-x", {"plain", "", false}},
  };
  const ConfigData before = config;
  ASSERT_TRUE(client()->Agents().ReportConfig(1, "a", config).Ok());
  EXPECT_EQ(config, before);  // the caller's copy is not changed
  const nlohmann::json rec = Last();
  // The body lists elements in map key order. Empty sources are left out, absent values show null,
  // and only non-empty secret or Sensitive values read secret.
  EXPECT_EQ(FakeService::Body(rec),
            R"({"Elems":{"api-token":{"value":"secret","source":"cmdline","sensitive":true},)"
            R"("log-level":{"value":"4","source":"environ"},"not-secret-x":{"value":"plain"},)"
            R"("secret-absent":{"value":null},"secret-empty":{"value":""},)"
            R"("secret-key":{"value":"secret","source":"cfgfile"},"sensitive-empty":{"value":"","sensitive":true}}})");
  // The original secret text must appear nowhere in the body.
  EXPECT_EQ(FakeService::Body(rec).find("hunter2"), std::string::npos);
  ExpectGoReads(rec);
  // A reply that is not an object of texts is the call's error.
  svc_.Fake().Answer({{"body", "[1]"}});
  const CallResult r = client()->Agents().ReportConfig(1, "a", config);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(), "json: cannot unmarshal array into Go value of type map[string]string");
}

TEST_F(ServicesTest, ConfigDataOfAnOptionSet) {
  // Options are listed as value, source and sensitivity, and each must come back as the ConfigElem
  // built from the same three.
  config::CurrentOptions opts = {{"api-token", {"t", "cmdline", true}}, {"host-id", {"42", "", false}}};
  const ConfigData d = ConfigDataOf(opts);
  EXPECT_EQ(d.Elems.at("api-token"), (ConfigElem{"t", "cmdline", true}));
  EXPECT_EQ(d.Elems.at("host-id"), (ConfigElem{"42", "", false}));
}

TEST_F(ServicesTest, ReadOnlySendsOnlyTheConfigurationFetch) {
  // In read-only mode each write below returns success with status 200 without reaching the fake,
  // as the empty record list then shows.
  client()->SetReadOnly(true);
  AgentsService agents = client()->Agents();
  Event e;
  const CallResult results[] = {
      agents.CheckIn(1, "a", 1, "v", 0, "", 0, {}),
      agents.PublishFeatures(1, "a", {}),
      agents.ReportConfig(1, "a", {}),
      agents.SendProfile(1, "a", "heap", "x"),
      client()->Events().Create(e),
      client()->Queries().BulkCreate({}),
  };
  for (const CallResult& r : results) {
    EXPECT_TRUE(r.Ok());
    ASSERT_TRUE(r.Response);
    EXPECT_EQ(r.Response->StatusCode, 200);
  }
  EXPECT_TRUE(Records().empty());
  // Only the configuration fetch goes out, recorded as the single request.
  svc_.Fake().Answer({{"body", R"({"x":"1"})"}});
  EXPECT_EQ(agents.GetConfig(1, "a").Values, (std::map<std::string, std::string>{{"x", "1"}}));
  EXPECT_EQ(Records().size(), 1u);
}

TEST_F(ServicesTest, UnsupportedFloatFailsUnsent) {
  Event e;
  // A NaN score makes Marshal fail with Go's unsupported-value text.
  e.Score = std::numeric_limits<double>::quiet_NaN();
  const CallResult r = client()->Events().Create(e);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(), "json: unsupported value: NaN");
  EXPECT_FALSE(r.Response);
  EXPECT_TRUE(Records().empty());
  // The client's request count stays at zero, showing that Send stopped before makeRequest.
  EXPECT_EQ(client()->GetStats().Requests, 0u);
}

}  // namespace
}  // namespace zr::api_client
