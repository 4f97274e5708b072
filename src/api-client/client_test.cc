/*
 * Exercises the API client against an in-process fake HTTPS service. Each test scripts the fake's
 * replies with Answer or Script and sends requests through makeRequest or the service wrappers. It
 * then checks the returned CallResult, the requests the fake recorded, the client's counters and
 * the warnings it logged. The fixture trusts the test CA, points the package-wide base URI at the
 * fake, and routes warnings of a client built with token "tok-123" into a Warnings collector.
 * TearDown undoes the timeout scaling that one test applies, so later tests run with full
 * time-outs.
 */
#include "api-client/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "api-client/services.h"
#include "platform/http/testing_fake.h"
#include "platform/sync/annotations.h"
#include "platform/sync/lock.h"
#include "testing/env.h"
#include "testing/hostile_json.h"
#include "testing/log_lines.h"
#include "testing/postgres.h"
#include "wirenet/netsetup.h"

namespace zr::api_client {
namespace {

using platform::http::testing::Certs;
using platform::http::testing::FakeService;

// Logger that keeps every warning line; the mutex is needed because CountersExactUnderThreads
// posts from eight threads through the same client at once.
struct Warnings : Logger {
  void Warn(std::string_view line) override {
    platform::sync::MutexLock l(mu);
    lines.emplace_back(line);
  }
  // Returns a copy taken under the lock, so callers may index and compare it without holding mu.
  std::vector<std::string> Lines() {
    platform::sync::MutexLock l(mu);
    return lines;
  }
  platform::sync::BlockingMutex mu;
  std::vector<std::string> lines GUARDED_BY(mu);
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the generated certificates no TLS connection to the fake can succeed, so every test
    // stops here instead of failing later with handshake errors.
    ASSERT_TRUE(Certs::Get().ok) << "openssl could not make the test certificates";
    // SSL_CERT_DIR points at a directory that does not exist, so the test CA in SSL_CERT_FILE is
    // the only certificate source given; env_ holds the setting for the test's lifetime.
    env_ = std::make_unique<zr::testing::ScopedEnv>(std::map<std::string, std::optional<std::string>>{
        {"SSL_CERT_FILE", Certs::Get().ca}, {"SSL_CERT_DIR", "/nonexistent"}});
    ASSERT_TRUE(wirenet::NetSetup("", false, false).has_value());
    ASSERT_GT(fake_.Port(), 0);
    // The base URI is package-wide and read per request: Counters and TimeoutsAtTheirPhase change
    // it later, and client_ then dials the new address.
    SetAPIBaseURI(fake_.Base());
    client_ = NewClient("tok-123");
    client_->SetLog(&warnings_);
  }
  // Resets the one-tenth scaling set in TimeoutsAtTheirPhase to the full fixed time-outs.
  void TearDown() override { platform::http::testing::ScaleTimeouts(1, 1); }

  // The default body {"a":1} is 7 bytes before compression; with no decoder, any reply body is
  // treated as unexpected payload.
  CallResult Post(const std::string& path, const std::string& json = R"({"a":1})",
                  const ResultDecoder* result = nullptr) {
    return client_->makeRequest("POST", path, {}, json, result);
  }

  std::unique_ptr<zr::testing::ScopedEnv> env_;
  FakeService fake_;
  std::shared_ptr<Client> client_;
  Warnings warnings_;
};

// Only 2xx, including the unusual 299, counts as success; every 3xx without a Location header and
// every 4xx and 5xx reply is an error that still returns the response.
TEST_F(ClientTest, StatusCodes) {
  struct Case {
    int status;
    const char* reason;
    nlohmann::json headers;
    bool error;
  };
  const Case cases[] = {
      {200, "OK", nlohmann::json::object(), false},
      {204, "No Content", nlohmann::json::object(), false},
      {299, "Odd", nlohmann::json::object(), false},
      {300, "Multiple Choices", nlohmann::json::object(), true},
      {304, "Not Modified", nlohmann::json::object(), true},
      {307, "Temporary Redirect", nlohmann::json::object(), true},  // no Location: not a redirect
      {404, "Not Found", nlohmann::json::object(), true},
      {500, "Internal Server Error", nlohmann::json::object(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The 404 reply carries a JSON body and the 304 reply has none ("empty" mode), so the error
    // text is shown not to depend on the body.
    fake_.Answer({{"status", c.status},
                  {"reason", c.reason},
                  {"headers", c.headers},
                  {"body", c.status == 404 ? R"({"error":"no"})" : ""},
                  {"mode", c.status == 304 ? "empty" : "fixed"}});
    auto r = Post("/events");
    ASSERT_TRUE(r.Response.has_value());
    EXPECT_EQ(r.Response->StatusCode, c.status);
    EXPECT_EQ(r.Response->Status, std::to_string(c.status) + " " + c.reason);
    if (!c.error) {
      EXPECT_FALSE(r.Err.has_value()) << r.Err->Text();
      continue;
    }
    ASSERT_TRUE(r.Err.has_value());
    // The compressed length, as the service received it.
    int sent = fake_.Records().back()["raw_len"];
    // A 7-byte count would be the raw body; a different figure shows the error reports the
    // gzip-compressed size the service actually received.
    EXPECT_NE(sent, 7);
    EXPECT_EQ(r.Err->Text(),
              "HTTP Status Code: " + r.Response->Status + " [sending " + std::to_string(sent) + " bytes]");
  }
  // The 404 body does not produce an unexpected-payload warning, because an error status is
  // reported through Err alone.
  EXPECT_TRUE(warnings_.Lines().empty()) << warnings_.Lines()[0];
}

// Each redirect points at a second fake, target; the last check shows it never receives a request,
// so no status code is followed.
TEST_F(ClientTest, RedirectsAreRefusedAndNotFollowed) {
  FakeService target;
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    std::string loc = target.Base() + "/elsewhere";
    fake_.Answer({{"status", status}, {"reason", "Moved"}, {"headers", {{"Location", loc}}}, {"body", "gone"}});
    auto r = Post("/events");
    ASSERT_TRUE(r.Response.has_value());
    EXPECT_EQ(r.Response->StatusCode, status);
    ASSERT_TRUE(r.Err.has_value());
    // The error names the method as "Post" and quotes the Location URL, not the request URL.
    EXPECT_EQ(r.Err->Text(), "Post \"" + loc + "\": api-client does not follow HTTP redirects");
  }
  EXPECT_TRUE(target.Records().empty());
  EXPECT_TRUE(warnings_.Lines().empty());
}

TEST_F(ClientTest, Results) {
  struct Case {
    const char* name;
    nlohmann::json rule;
    std::optional<std::string> value;  // what the decoder received, none: not called
    std::string error;                 // prefix of the error, "" none
  };
  std::string big(kMaxResultBytes + 1, ' ');
  const Case cases[] = {
      {"known length", {{"body", R"({"k":"v"})"}}, R"({"k":"v"})", ""},
      {"chunked", {{"body", R"({"k":"chunked value"})"}, {"mode", "chunked"}}, R"({"k":"chunked value"})", ""},
      {"trailing bytes after the value", {{"body", R"({"k":1} junk)"}}, R"({"k":1})", ""},
      {"empty of unknown length", {{"body", ""}, {"mode", "nolength"}}, std::nullopt, ""},
      {"zero length", {{"mode", "empty"}}, std::nullopt, ""},
      {"bad JSON", {{"body", "{nope"}}, std::nullopt, "[json.exception.parse_error"},
      {"over the cap", {{"body", "[1"}, {"repeat", 1}}, std::nullopt, ""},
      {"decoder refuses", {{"body", R"({"a":1})"}}, R"({"a":1})", "wrong shape"},
  };
  // The decoder records the compact dump of what it received; it refuses any document with an "a"
  // key, and that refusal becomes the call's error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json rule = c.rule;
    // The table entry is only a label; the real rule is a megabyte of spaces with repeat 17, and
    // the expected error shows this reply exceeds the result cap.
    if (std::string(c.name) == "over the cap") {
      rule = {{"body", std::string(1 << 20, ' ')}, {"repeat", 17}};
    }
    fake_.Answer(rule);
    std::optional<std::string> got;
    ResultDecoder decode = [&](const nlohmann::json& doc) -> Status {
      got = doc.dump();
      if (doc.contains("a")) return Err(std::string("wrong shape"));
      return {};
    };
    // A GET carrying "{}" as its body, with a decoder; got stays empty for empty bodies, so the
    // decoder is never called with nothing.
    auto r = client_->makeRequest("GET", "/hosts/1/agents/x/config", {}, "{}", &decode);
    ASSERT_TRUE(r.Response.has_value());
    EXPECT_EQ(got, c.value);
    if (std::string(c.name) == "over the cap") {
      ASSERT_TRUE(r.Err.has_value());
      EXPECT_NE(r.Err->Text().find("api-client: reply of more than"), std::string::npos) << r.Err->Text();
      continue;
    }
    if (c.error.empty()) {
      EXPECT_FALSE(r.Err.has_value()) << r.Err->Text();
    } else {
      ASSERT_TRUE(r.Err.has_value());
      // rfind(prefix, 0) == 0 tests only the start of the text, for example the nlohmann
      // "[json.exception.parse_error" prefix of the bad-JSON case.
      EXPECT_EQ(r.Err->Text().rfind(c.error, 0), 0u) << r.Err->Text();
    }
  }
  // A body read for a result is never warned about.
  EXPECT_TRUE(warnings_.Lines().empty());
}

TEST_F(ClientTest, UnexpectedPayloadIsDrainedAndWarned) {
  std::string body;
  // 120 bytes, with a newline at every index divisible by 10 and 'a' + i % 26 elsewhere.
  for (int i = 0; i < 120; i++) body += static_cast<char>(i % 10 == 0 ? '\n' : 'a' + i % 26);
  body[1] = '\x7f';
  body[2] = '\x01';
  fake_.Answer({{"body", body}});
  auto r = Post("/events");
  ASSERT_FALSE(r.Err.has_value()) << r.Err->Text();
  // The warning shows the first 50 bytes, with each byte outside 32..126 turned into '.'; for
  // example bytes 0 to 3 ('\n', 0x7f, 0x01, 'd') show as "...d".
  std::string shown = body.substr(0, 50);
  for (char& ch : shown)
    if (ch < 32 || ch > 126) ch = '.';
  ASSERT_EQ(warnings_.Lines().size(), 1u);
  EXPECT_EQ(warnings_.Lines()[0], "POST /events unexpected payload[120] \"" + shown + "\"");
  // The connection stays usable: the next call goes over the same one.
  fake_.Answer({});
  ASSERT_FALSE(Post("/events").Err.has_value());
  auto recs = fake_.Records();
  // Equal connection ids show the unexpected body was read to its end, so the kept-alive
  // connection could carry the next request.
  EXPECT_EQ(recs[recs.size() - 1]["conn"], recs[recs.size() - 2]["conn"]);
}

// A service, or a proxy on the way, that echoes the token gets it into neither an error nor a
// warning.
TEST_F(ClientTest, EchoedTokenHidden) {
  // The token in the reason phrase becomes "xxxxx"; 27 is the compressed size of the default
  // 7-byte body.
  fake_.Answer({{"status", 502}, {"reason", "Bad Bearer tok-123"}});
  auto r = Post("/events");
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->Text(), "HTTP Status Code: 502 Bad xxxxx [sending 27 bytes]");
  fake_.Answer({{"body", "you sent tok-123"}});
  r = Post("/events");
  ASSERT_FALSE(r.Err.has_value()) << r.Err->Text();
  ASSERT_EQ(warnings_.Lines().size(), 1u);
  // The bracketed length is the original 16 bytes of "you sent tok-123", though the shown text is
  // redacted.
  EXPECT_EQ(warnings_.Lines()[0], "POST /events unexpected payload[16] \"you sent xxxxx\"");
}

// Shows how paths, queries and headers are rendered: paths gain a "/v2" prefix, and query pairs
// are sorted by key with spaces written as '+' ({b:2, a:"x y"} becomes "?a=x+y&b=2").
TEST_F(ClientTest, RequestShape) {
  ASSERT_FALSE(Post("/events", R"({"x":"y"})").Err.has_value());
  ASSERT_FALSE(
      client_->makeRequest("GET", "/hosts/1/agents/a/config", {{"b", "2"}, {"a", "x y"}}, std::nullopt, nullptr)
          .Err.has_value());
  auto recs = fake_.Records();
  ASSERT_EQ(recs.size(), 2u);
  const auto& post = recs[0];
  EXPECT_EQ(post["method"], "POST");
  EXPECT_EQ(post["path"], "/v2/events");
  EXPECT_EQ(FakeService::Body(post), R"({"x":"y"})");
  for (auto [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"Accept", "application/json"},
                                                        {"Cache-Control", "no-cache, no-store"},
                                                        {"Pragma", "no-cache"},
                                                        {"Authorization", "Bearer tok-123"},
                                                        {"User-Agent", "zorvane-cpp-api-client/v0.2.4"},
                                                        {"Content-Type", "application/json"},
                                                        {"Content-Encoding", "gzip"}}) {
    EXPECT_EQ(FakeService::HeaderOf(post, name), value) << name;
  }
  // No "Expect" header is sent, so a POST never waits for a 100-continue reply.
  EXPECT_FALSE(FakeService::HasHeader(post, "Expect"));
  const auto& get = recs[1];
  EXPECT_EQ(get["path"], "/v2/hosts/1/agents/a/config?a=x+y&b=2");
  EXPECT_EQ(FakeService::HeaderOf(get, "Content-Type"), "application/json");
  // A GET without a body still declares a JSON Content-Type but has no Content-Encoding, since
  // nothing is compressed.
  EXPECT_FALSE(FakeService::HasHeader(get, "Content-Encoding"));
  EXPECT_EQ(Client::buildQueryString({}), "");
  // '&', '=', '/' and each UTF-8 byte of 'é' are percent-encoded, so a value cannot split into
  // further pairs.
  EXPECT_EQ(Client::buildQueryString({{"k", "a&b=c/é"}}), "?k=a%26b%3Dc%2F%C3%A9");
}

// Bodies compress into a kept per-thread buffer up to a size and into their own beyond it: every
// size arrives whole, random text (no smaller compressed) included, and a small body after a large
// one carries nothing of it.
TEST_F(ClientTest, BodiesOfEverySizeArriveWhole) {
  // A fixed-seed xorshift generator makes the random bodies repeatable across runs.
  uint64_t seed = 88172645463325252u;
  auto text = [&](size_t n, bool random) {
    std::string s = "\"";
    for (size_t i = 0; i < n; i++) {
      seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
      // Random characters fall in '0'..'z' (48 to 122), which holds no '"' but does hold '\\'.
      // That byte is replaced with '/' below, so the quoted text stays a valid JSON string.
      s += random ? static_cast<char>('0' + seed % 75) : static_cast<char>('a' + i % 26);
    }
    std::replace(s.begin() + 1, s.end(), '\\', '/');
    return s + "\"";
  };
  // Sizes from 2 bytes to 3 MiB, with small bodies following large ones, check both compression
  // paths and that no bytes carry over between calls.
  const std::vector<std::string> bodies = {
      "{}",  text(1000, false), text(200000, true), text(260000, true), text(3 << 20, true),
      "[1]", text(5000, true),  text(300000, false)};
  for (const auto& b : bodies) ASSERT_FALSE(Post("/events", b).Err.has_value()) << b.size();
  auto recs = fake_.Records();
  ASSERT_EQ(recs.size(), bodies.size());
  for (size_t i = 0; i < bodies.size(); i++) EXPECT_TRUE(FakeService::Body(recs[i]) == bodies[i]) << bodies[i].size();
}

// In read-only mode POST and PUT are answered locally with a synthetic "200 OK" and no error.
// Nothing reaches the fake and no counter moves, while a GET still goes out and is counted.
TEST_F(ClientTest, ReadOnlySendsOnlyGets) {
  client_->SetReadOnly(true);
  for (const char* m : {"POST", "PUT"}) {
    auto r = client_->makeRequest(m, "/events", {}, R"({"a":1})", nullptr);
    ASSERT_TRUE(r.Response.has_value());
    EXPECT_EQ(r.Response->StatusCode, 200);
    EXPECT_EQ(r.Response->Status, "200 OK");
    EXPECT_FALSE(r.Err.has_value());
  }
  EXPECT_TRUE(fake_.Records().empty());
  EXPECT_EQ(client_->GetStats().Requests, 0u);
  EXPECT_EQ(client_->GetStats().Bytes, 0u);
  ASSERT_FALSE(client_->makeRequest("GET", "/hosts/1/agents/a/config", {}, "{}", nullptr).Err.has_value());
  EXPECT_EQ(fake_.Records().size(), 1u);
  EXPECT_EQ(client_->GetStats().Requests, 1u);
}

// Counts are checked against the fake's records: Bytes is the sum of the received body sizes,
// keyed by the first path segment, with "_" for the root path. The body-less GET adds a request
// but no bytes and no segment entry.
TEST_F(ClientTest, Counters) {
  ASSERT_FALSE(Post("/events").Err.has_value());
  ASSERT_FALSE(Post("/hosts/7/agents/a/checkin").Err.has_value());
  ASSERT_FALSE(Post("/").Err.has_value());
  ASSERT_FALSE(client_->makeRequest("GET", "/queries", {}, std::nullopt, nullptr).Err.has_value());
  auto recs = fake_.Records();
  ASSERT_EQ(recs.size(), 4u);
  uint64_t events = recs[0]["raw_len"], hosts = recs[1]["raw_len"], none = recs[2]["raw_len"];
  Stats s = client_->GetStats();
  EXPECT_EQ(s.Requests, 4u);
  EXPECT_EQ(s.Bytes, events + hosts + none);
  EXPECT_EQ(s.BySegment, (std::map<std::string, uint64_t>{{"events", events}, {"hosts", hosts}, {"_", none}}));

  // A transport error counts; a request that cannot be made does not.
  SetAPIBaseURI("https://127.0.0.1:" + std::to_string(zr::testing::FreePort()));
  // FreePort gives an address with no listener; the refused attempt still counts as a request and
  // its body bytes, so the events figure doubles.
  auto refused = Post("/events");
  ASSERT_TRUE(refused.Err.has_value());
  EXPECT_NE(refused.Err->Text().find("connect: connection refused"), std::string::npos) << refused.Err->Text();
  EXPECT_FALSE(refused.Response.has_value());
  EXPECT_EQ(client_->GetStats().Requests, 5u);
  EXPECT_EQ(client_->GetStats().BySegment.at("events"), events * 2);
  // An invalid method and an unparsable base URI fail before any connection is made, and the
  // request count stays at 5.
  EXPECT_TRUE(client_->makeRequest("BAD METHOD", "/events", {}, std::nullopt, nullptr).Err.has_value());
  SetAPIBaseURI("https://bad host");
  EXPECT_TRUE(Post("/events").Err.has_value());
  EXPECT_EQ(client_->GetStats().Requests, 5u);

  // The package-wide figures include this client's.
  EXPECT_GE(GetStats().Requests, 5u);
}

TEST_F(ClientTest, CountersExactUnderThreads) {
  constexpr int kThreads = 8, kEach = 12;
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      // Even i posts to "/queries" and odd i to "/events", with a body of t * 10 + i bytes, so
      // most requests differ in size and a lost counter update would change the sums.
      for (int i = 0; i < kEach; i++)
        if (Post(i % 2 ? "/events" : "/queries", std::string(static_cast<size_t>(t * 10 + i), 'x')).Err) failures++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures, 0);
  uint64_t events = 0, queries = 0;
  // Per-path totals taken from what the fake received; they must equal the client's segment counts
  // exactly.
  for (const auto& r : fake_.Records()) (r["path"] == "/v2/events" ? events : queries) += r["raw_len"].get<uint64_t>();
  Stats s = client_->GetStats();
  EXPECT_EQ(s.Requests, static_cast<uint64_t>(kThreads * kEach));
  EXPECT_EQ(s.BySegment["events"], events);
  EXPECT_EQ(s.BySegment["queries"], queries);
}

TEST_F(ClientTest, HeaderWithControlCharacterIsNotSent) {
  // CR LF inside the token would add a header of its own; the request is refused before sending.
  // The error names Authorization but contains no part of the token.
  auto bad = NewClient("secret\r\nX-Injected: 1");
  auto r = bad->makeRequest("POST", "/events", {}, "{}", nullptr);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_NE(r.Err->Text().find("invalid header field value for key Authorization"), std::string::npos) << r.Err->Text();
  EXPECT_EQ(r.Err->Text().find("secret"), std::string::npos);
  EXPECT_TRUE(fake_.Records().empty());
}

// A listener whose accept queue is full: a further connect never completes.
// A reply just under the size cap that would become a tree of hundreds of megabytes is refused at
// its bound, and reading it costs tens of megabytes at most.
TEST_F(ClientTest, HostileRepliesAreRefusedWithinBoundedMemory) {
  // Each hostile reply must be refused by the client's JSON reader with "json: document refused:
  // ", leaving no values. Memory growth while reading must stay under 150 MiB where peak memory
  // can be measured.
  for (const auto& [name, body] : zr::testing::HostileJsonReplies()) {
    SCOPED_TRACE(name);
    fake_.Answer({{"body", body}});
    zr::testing::PeakMemory peak;
    auto reply = client_->Agents().GetConfig(1, "a");
    ASSERT_TRUE(reply.Result.Err.has_value());
    EXPECT_EQ(reply.Result.Err->Text().rfind("json: document refused: ", 0), 0u) << reply.Result.Err->Text();
    EXPECT_TRUE(reply.Values.empty());
    if (!zr::testing::kPeakMemoryMeasurable) continue;
    ASSERT_TRUE(peak.GrowthBytes().has_value());
    EXPECT_LT(*peak.GrowthBytes(), 150 << 20);
  }
}

// Provides a loopback listener whose port accepts no further connection, for the dial-timeout
// case.
class FullListener {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port is left zero so the system picks one; getsockname reads it back.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 0);
    socklen_t l = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
    // Fill the queue with connections nobody accepts.
    for (int i = 0; i < 4; i++) {
      // Non-blocking sockets let connect return at once; the sockets are kept open until
      // destruction so the queue stays full.
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a));
      fillers_.push_back(c);
    }
  }
  ~FullListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST_F(ClientTest, TimeoutsAtTheirPhase) {
  // Every fixed time-out at a tenth: connect 3 s, TLS 1.5 s, response header 3 s, overall 6 s.
  platform::http::testing::ScaleTimeouts(1, 10);
  // The client is made after scaling, so it uses the shortened time-outs; logs captures WARN lines
  // from the client.
  auto client = NewClient("tok");
  zr::testing::LogLines logs(log::WARN);
  struct Case {
    const char* name;
    nlohmann::json script;
    std::string expect;
    bool cancelLines;
  };
  const Case cases[] = {
      {"TLS handshake", {{"stall_tls", true}}, "net/http: TLS handshake timeout", false},
      {"response header",
       {{"rules", {{{"path", ""}, {"stall", "headers"}}}}},
       "net/http: timeout awaiting response headers",
       false},
      {"body",
       {{"rules", {{{"path", ""}, {"stall", "body"}, {"body", "0123456789"}}}}},
       "context deadline exceeded (Client.Timeout or context cancellation while reading body)",
       true},
  };
  // Only the body stall hits the overall deadline, which cancels the request and logs both
  // cancellation lines. The TLS and header stalls end at their own phase time-outs without them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.Clear();
    fake_.Script(c.script);
    auto r = client->makeRequest("POST", "/events", {}, "{}", nullptr);
    ASSERT_TRUE(r.Err.has_value());
    EXPECT_NE(r.Err->Text().find(c.expect), std::string::npos) << r.Err->Text();
    EXPECT_EQ(logs.Has("Cancelling request with uri \"/v2/events\""), c.cancelLines);
    EXPECT_EQ(logs.Has("Request with uri \"/v2/events\" successfully cancelled after"), c.cancelLines);
  }
  // The configuration report goes out on the kept-alive connection of the fetch before it; a
  // stalled answer ends at the response-header time-out, not at the call's.
  fake_.Script(
      {{"rules",
        {{{"path", "/v2/hosts/1/agents/a/config/current"}, {"stall", "headers"}}, {{"path", ""}, {"body", "{}"}}}}});
  // The catch-all rule answers the fetch with "{}"; the rule for ".../config/current" stalls the
  // report's headers.
  AgentsService agents = client->Agents();
  auto fetched = agents.GetConfig(1, "a");
  ASSERT_TRUE(fetched.Result.Ok()) << fetched.Result.Err->Text();
  auto report = agents.ReportConfig(1, "a", ConfigData{});
  ASSERT_TRUE(report.Err.has_value());
  EXPECT_NE(report.Err->Text().find("net/http: timeout awaiting response headers"), std::string::npos)
      << report.Err->Text();
  auto recs = fake_.Records();
  ASSERT_GE(recs.size(), 2u);
  // Equal connection ids show the report reused the fetch's connection.
  EXPECT_EQ(recs[recs.size() - 1]["conn"], recs[recs.size() - 2]["conn"]);

  // The full queue keeps the client's connect pending, so the call ends in a dial i/o time-out.
  FullListener full;
  SetAPIBaseURI("https://127.0.0.1:" + std::to_string(full.Port()));
  auto r = client->makeRequest("POST", "/events", {}, "{}", nullptr);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_NE(r.Err->Text().find("dial tcp 127.0.0.1:" + std::to_string(full.Port()) + ": i/o timeout"),
            std::string::npos)
      << r.Err->Text();
}

}  // namespace
}  // namespace zr::api_client
