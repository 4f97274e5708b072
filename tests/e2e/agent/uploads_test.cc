// The built agent replaying a capture with comment tags against the service fake: the tags of
// every statement reach PUT /v2/queries once, in the upload the agent makes when the file ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/http/testing_fake.h"
#include "tcpdump.h"
#include "testing/child.h"
#include "testing/postgres.h"

namespace zr::e2e {
namespace {

namespace fs = std::filesystem;
using platform::http::testing::FakeService;
using platform::http::testing::TempDir;

TEST(AgentUploads, CommentTagsReachTheServiceOnce) {
  if (geteuid() != 0 || !fs::exists("/usr/bin/tcpdump")) GTEST_SKIP() << "tcpdump on lo needs root";
  testing::PostgresServer pg;
  if (!pg.Error().empty()) GTEST_SKIP() << pg.Error();
  TempDir dir;
  const std::string file = dir.File("tags.pcap");
  {
    // The capture lives in this block so that tcpdump is stopped and the file is complete before
    // the agent replays it. Each of the three rounds sends the same three tagged statements, so
    // each tag reaches the wire three times.
    Tcpdump dump(pg.Port(), file);
    for (int i = 0; i < 3; i++) {
      ASSERT_EQ(pg.Psql("SELECT /* app=billing */ 1; SELECT /* app=web */ 2; SELECT /* team=core */ 3;").exit_status,
                0);
    }
    // Once tcpdump has written this statement's payload, every packet before it is in the file
    // too.
    pg.Psql("SELECT 'zr-agent-end-marker';");
    ASSERT_TRUE(dump.WaitFor("zr-agent-end-marker"));
    dump.Stop();
  }
  FakeService api(false);
  ASSERT_GT(api.Port(), 0);
  // The aggregator address points at a port from FreePort on which the test starts nothing.
  const int closed = testing::FreePort();
  auto r = testing::Run(
      {ZR_AGENT, "-host-id=42", "-api-token=tok", "-fetch-config=false", "-log-type=stderr",
       "-binding=127.0.0.1:" + std::to_string(pg.Port()), "-api-uri=" + api.Base(), "-lock-dir=" + dir.File("lock"),
       "-run-dir=" + dir.File("run"), "-aggr-uri=127.0.0.1:" + std::to_string(closed), "-dump-file=" + file},
      testing::EnvWith({{"__ZR_SUPERVISOR", std::nullopt}}), std::chrono::seconds(120));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // Every (query, name, value) of the uploads, each counted.
  std::map<std::string, int> triples;
  for (const auto& rec : api.Records()) {
    if (rec["method"] != "PUT" || rec["path"] != "/v2/queries") continue;
    // Parsing without exceptions turns a malformed body into a discarded value, which the next
    // assertion reports together with the raw body.
    auto body = nlohmann::json::parse(FakeService::Body(rec), nullptr, false);
    ASSERT_TRUE(body.is_array()) << FakeService::Body(rec);
    for (const auto& q : body) {
      if (!q["tags"].is_object()) continue;
      for (const auto& [name, values] : q["tags"].items()) {
        // Keys read "<query id> <name>=<value>", so the same tag on two queries counts separately,
        // but a repeat for one query across uploads adds to one entry.
        for (const auto& v : values) triples[q["id"].get<std::string>() + " " + name + "=" + v.get<std::string>()]++;
      }
    }
  }
  std::set<std::string> comment;
  for (const auto& [t, n] : triples) {
    EXPECT_EQ(n, 1) << t;
    const std::string nv = t.substr(t.find(' ') + 1);
    // Only the comment tags are kept; any other names the agent attaches are counted above but not
    // compared.
    if (nv.starts_with("app=") || nv.starts_with("team=")) comment.insert(nv);
  }
  EXPECT_EQ(comment, (std::set<std::string>{"app=billing", "app=web", "team=core"})) << r.err;
}

}  // namespace
}  // namespace zr::e2e
