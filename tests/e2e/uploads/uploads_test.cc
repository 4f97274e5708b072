#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agents/queryagent/digests.h"
#include "agents/queryagent/testing_queue.h"
#include "api-client/testing_service.h"
#include "testing/log_lines.h"

namespace zr::agents::queryagent {
namespace {

using api_client::testing::FakeService;
using api_client::testing::GoReader;

api_client::Query Q(uint64_t id, std::string digest) {
  api_client::Query q;
  q.Id = id;
  q.Digest = std::move(digest);
  return q;
}

// A digest queue uploading through the real client to a fake of its own. The tick channel has
// no slots: a tick is taken only once the upload task has finished with the one before.
struct Upload {
  explicit Upload(int64_t obfuscation = 0) {
    ok = svc.Ok();
    auto q = NewDigestQueue(500, 1000, obfuscation, QueriesAPI(svc.client()), ticks);
    EXPECT_TRUE(q.has_value());
    if (q) queue = *q;
    ok = ok && queue;
  }
  ~Upload() { Shutdown(); }
  // Closes the ticks and the queue and waits for the upload task's end.
  void Shutdown() {
    if (std::exchange(shut, true)) return;
    ticks->Close();
    if (queue) {
      queue->Close();
      EXPECT_TRUE(testing::WaitGuarded(queue->Done()));
    }
  }
  // Two ticks: the second is taken once the task has finished with the first (whose upload, if
  // any, is done); the second may start an upload of its own.
  void Round() {
    ticks->Send(platform::clock::Time{});
    ticks->Send(platform::clock::Time{});
  }
  // The bodies recorded so far, gunzipped; Go's service side reads each.
  std::vector<std::string> Bodies() {
    std::vector<std::string> out;
    for (const auto& rec : svc.Fake().Records()) {
      EXPECT_EQ(rec["method"], "PUT");
      EXPECT_EQ(rec["path"], "/v2/queries");
      EXPECT_EQ(FakeService::HeaderOf(rec, "Content-Encoding"), "gzip");
      out.push_back(FakeService::Body(rec));
      if (GoReader::Get().Available()) {
        EXPECT_EQ(GoReader::Get().Check("PUT", "/v2/queries", out.back()), "ok");
      }
    }
    return out;
  }

  api_client::testing::Service svc;
  core::polytick::TickChan ticks = platform::chan::Make<platform::clock::Time>(0);
  std::shared_ptr<DigestQueue> queue;
  bool ok = false;
  bool shut = false;
};

TEST(DigestUpload, BodiesAsGoWritesThem) {
  struct Case {
    const char* name;
    int64_t obfuscation;
    std::vector<api_client::Query> queued;
    std::string body;
  };
  const Case cases[] = {
      {"largest id, <",
       0,
       {Q(UINT64_MAX, "select ? < ?")},
       R"([{"id":"18446744073709551615","created":0,"type":"","digest":"select ? \u003c ?","tags":null}])"},
      {"obfuscated",
       2,
       {Q(UINT64_MAX, "select ? < ?")},
       R"([{"id":"18446744073709551615","created":0,"type":"","digest":"","tags":null}])"},
      {"escapes and bad bytes, in queue order",
       0,
       {Q(42, "a > b & c\xe2\x80\xa8\xe2\x80\xa9\xff\"\\\n"), Q(7, "select ?")},
       R"([{"id":"42","created":0,"type":"","digest":"a \u003e b \u0026 c\u2028\u2029\ufffd\"\\\n","tags":null},)"
       R"({"id":"7","created":0,"type":"","digest":"select ?","tags":null}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Upload up(c.obfuscation);
    ASSERT_TRUE(up.ok) << "no fake service";
    for (const auto& q : c.queued) ASSERT_EQ(up.queue->QueueQueryDigest(q), QueueStatusQueued);
    up.Round();
    EXPECT_EQ(up.Bodies(), std::vector<std::string>{c.body});
  }
}

// A refused upload is sent again at the next tick, the same bytes.
TEST(DigestUpload, RefusedUploadIsResentAsItWas) {
  zr::testing::LogLines log(zr::log::WARN);
  Upload up;
  ASSERT_TRUE(up.ok) << "no fake service";
  up.svc.Fake().Answer({{"status", 500}, {"reason", "Internal Server Error"}});
  ASSERT_EQ(up.queue->QueueQueryDigest(Q(9, "select ? from t")), QueueStatusQueued);
  up.ticks->Send(platform::clock::Time{});
  // The answer changes only once the refusal is in: every tick uploads while anything is pending.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!log.Has("error sending 1 digests to the API") && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(log.Has("error sending 1 digests to the API"));
  up.svc.Fake().Answer({{"status", 204}, {"reason", "No Content"}, {"mode", "empty"}});
  up.Round();  // the resend, then a tick with nothing left to send
  up.Round();
  const std::string body = R"([{"id":"9","created":0,"type":"","digest":"select ? from t","tags":null}])";
  EXPECT_EQ(up.Bodies(), (std::vector<std::string>{body, body}));
}

// Closing the ticks sends what is still queued in one last request.
TEST(DigestUpload, ShutdownSendsWhatIsQueued) {
  Upload up;
  ASSERT_TRUE(up.ok) << "no fake service";
  ASSERT_EQ(up.queue->QueueQueryDigest(Q(1, "select 1")), QueueStatusQueued);
  ASSERT_EQ(up.queue->QueueQueryDigest(Q(2, "select 2")), QueueStatusQueued);
  up.Shutdown();
  EXPECT_EQ(up.Bodies(),
            std::vector<std::string>{R"([{"id":"1","created":0,"type":"","digest":"select 1","tags":null},)"
                                     R"({"id":"2","created":0,"type":"","digest":"select 2","tags":null}])"});
}

}  // namespace
}  // namespace zr::agents::queryagent
