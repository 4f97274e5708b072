/*
 * Tests the SSM client against in-process fakes. testing::FakeSsm checks signatures and serves
 * pages from a JSON store, and http::testing::FakeService returns canned bodies. The cases cover
 * paging with a session token, and signature and key failures with the secrets redacted. They also
 * cover hostile and oversized bodies and a failed connection.
 */
#include "platform/aws/ssm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/http/testing_fake.h"
#include "testing/fake_ssm.h"
#include "testing/hostile_json.h"

namespace zr::platform::aws::ssm {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Path "/agents/db/" maps to two pages. The null in the first page checks that a non-object entry
// stays an empty optional, and the second page's only entry has no Value.
constexpr const char* kStore = R"({
  "/agents/db/": [
    [{"Name": "/agents/db/api-token", "Value": "tok"}, null, {"Name": "/agents/db/max-conn", "Value": "10"}],
    [{"Name": "/agents/db/log-dir"}]
  ]
})";

Config Creds(std::string secret, std::string token = "") {
  Config c;
  c.Region = "eu-west-1";
  // Every client uses access key id AKIDFAKE in eu-west-1; an empty token sends no
  // X-Amz-Security-Token header.
  c.Creds = {"AKIDFAKE", std::move(secret), std::move(token)};
  return c;
}

TEST(SsmClient, SignedPagesWithSessionToken) {
  testing::FakeSsm fake({.token = "session-token-123", .store_json = kStore});
  Client client(Creds("fake-secret-key", "session-token-123"), fake.Endpoint());

  auto first = client.GetParametersByPath({.Path = "/agents/db/", .WithDecryption = true});
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  ASSERT_TRUE(first->has_value());
  const auto& page1 = **first;
  ASSERT_EQ(page1.Parameters.size(), 3u);
  EXPECT_EQ(page1.Parameters[0]->Name, "/agents/db/api-token");
  EXPECT_EQ(page1.Parameters[0]->Value, "tok");
  EXPECT_FALSE(page1.Parameters[1].has_value());
  // More pages remain, so the reply carries a token for the next one.
  EXPECT_EQ(page1.NextToken, "/agents/db/#1");

  auto second =
      client.GetParametersByPath({.Path = "/agents/db/", .WithDecryption = true, .NextToken = page1.NextToken});
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  ASSERT_EQ((*second)->Parameters.size(), 1u);
  EXPECT_EQ((*second)->Parameters[0]->Name, "/agents/db/log-dir");
  EXPECT_FALSE((*second)->Parameters[0]->Value.has_value());
  // The last page carries no NextToken, which reads as empty.
  EXPECT_EQ((*second)->NextToken, "");

  // The recorded bodies show the second request adding NextToken, and neither request sending
  // Recursive, which was left false.
  EXPECT_THAT(fake.Requests(), ::testing::ElementsAre(
                                   R"({"Path": "/agents/db/", "WithDecryption": true})",
                                   R"({"NextToken": "/agents/db/#1", "Path": "/agents/db/", "WithDecryption": true})"));
}

TEST(SsmClient, WrongSecretIsRefusedWithoutLeakingSecrets) {
  testing::FakeSsm fake({.token = "session-token-123", .store_json = kStore});
  Client client(Creds("wrong-secret-key", "session-token-123"), fake.Endpoint());
  auto r = client.GetParametersByPath({.Path = "/agents/db/", .WithDecryption = true});
  ASSERT_FALSE(r.has_value());
  const std::string& text = r.error().Text();
  EXPECT_THAT(text, HasSubstr("operation error SSM: GetParametersByPath, https response error StatusCode: 400, "
                              "RequestID: req-400, api error InvalidSignatureException: The request signature"));
  // The fake echoes the canonical request with the token in it, as the service does.
  EXPECT_THAT(text, HasSubstr("x-amz-security-token:<redacted>"));
  // Neither secret appears anywhere in the text, not only in the echoed header.
  EXPECT_THAT(text, Not(HasSubstr("session-token-123")));
  EXPECT_THAT(text, Not(HasSubstr("wrong-secret-key")));
  // A request whose signature fails is not recorded, so the list stays empty.
  EXPECT_TRUE(fake.Requests().empty());
}

TEST(SsmClient, UnknownKeyAndMissingToken) {
  testing::FakeSsm fake({.token = "session-token-123", .store_json = kStore});
  Config other = Creds("fake-secret-key", "session-token-123");
  other.Creds.AccessKeyID = "AKIDOTHER";
  // A key id the fake was not given is refused.
  auto r = Client(other, fake.Endpoint()).GetParametersByPath({.Path = "/agents/db/"});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), HasSubstr("api error UnrecognizedClientException"));

  // The right key without the session token the fake was given is refused the same way.
  r = Client(Creds("fake-secret-key"), fake.Endpoint()).GetParametersByPath({.Path = "/agents/db/"});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), HasSubstr("api error UnrecognizedClientException"));
}

// A page just under the 2 MiB page cap that a plain reader would turn into a tree many times its
// size is refused at the reader's bound, and reading it costs tens of megabytes at most.
TEST(SsmClient, HostilePagesAreRefusedWithinBoundedMemory) {
  http::testing::FakeService fake(false);
  Client client(Creds("fake-secret-key"), fake.Base());
  // Each hostile body is 64 bytes under the 2 MiB cap, so OnBody accepts all of it and only the
  // bounded parser can refuse it.
  for (const auto& [name, body] : zr::testing::HostileJsonReplies((2 << 20) - 64)) {
    SCOPED_TRACE(name);
    fake.Answer({{"body", body}});
    zr::testing::PeakMemory peak;
    auto r = client.GetParametersByPath({.Path = "/agents/db/"});
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Text(), HasSubstr("operation error SSM: GetParametersByPath, failed to decode response "
                                            "body: json: document refused: "));
    // Where peak memory cannot be measured, only the error text is checked.
    if (!zr::testing::kPeakMemoryMeasurable) continue;
    ASSERT_TRUE(peak.GrowthBytes().has_value());
    // Peak growth must stay under 150 MiB while the body is read and refused.
    EXPECT_LT(*peak.GrowthBytes(), 150 << 20);
  }
}

// A page holds ten parameters of at most 8 KiB; a much larger body is refused before it is parsed.
TEST(SsmClient, OversizedPageIsRefused) {
  const std::string store =
      R"({"/big/": [[{"Name": "/big/api-token", "Value": ")" + std::string(3 << 20, 'v') + R"("}]]})";
  testing::FakeSsm fake({.store_json = store});
  auto r = Client(Creds("fake-secret-key"), fake.Endpoint()).GetParametersByPath({.Path = "/big/"});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), HasSubstr("response body larger than 2 MiB"));
}

TEST(SsmClient, ConnectionRefused) {
  // The test expects the connection to this address to fail, giving libcurl's error text rather
  // than an HTTP status.
  Client client(Creds("fake-secret-key"), "http://127.0.0.1:9");
  auto r = client.GetParametersByPath({.Path = "/x/"});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), HasSubstr("operation error SSM: GetParametersByPath, https request failed: "));
}

}  // namespace
}  // namespace zr::platform::aws::ssm
