// The built agent, as root, on a host shared with another user (uid 65534 through setpriv) who
// gets at the directories open to all first: the lock directory, the run directory of the
// metrics-agent socket, the log directory and the query log's directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/child.h"
#include "testing/metrics_peer.h"

namespace zr::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kDemo = ZR_SOURCE_DIR "/testdata/captures/demo.pcap";

class SharedHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
    char tmpl[] = "/tmp/zr-shared-host-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The other user may pass through; the shared directory is open to all, as /run/lock or /tmp.
    fs::permissions(dir_, fs::perms(0755));
    shared_ = dir_ + "/shared";
    fs::create_directory(shared_);
    fs::permissions(shared_, fs::perms(01777));
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // What the other user does, as a shell command.
  static void AsOtherUser(const std::string& command) {
    auto r =
        testing::Run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", command},
                     testing::EnvWith({}));
    ASSERT_EQ(r.exit_status, 0) << command << "\n" << r.err;
  }
  // The agent on a closed API port and aggregator, logging to standard error; later flags win.
  std::vector<std::string> Args(const std::vector<std::string>& extra) const {
    std::vector<std::string> a = {ZR_AGENT,
                                  "-host-id=42",
                                  "-api-token=tok",
                                  "-fetch-config=false",
                                  "-log-type=stderr",
                                  "-binding=127.0.0.1:5432",
                                  "-api-uri=http://127.0.0.1:1",
                                  "-aggr-uri=127.0.0.1:1",
                                  "-aggr-bin-proto=false",
                                  "-lock-dir=" + dir_ + "/lock",
                                  "-run-dir=" + dir_ + "/run"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  static std::vector<std::string> Env() { return testing::EnvWith({{"__ZR_SUPERVISOR", std::nullopt}}); }

  std::string dir_, shared_;
};

// The other user makes the lock directory first and plants the lock file as a link to a file the
// agent would create (as /etc/nologin), or finds a directory open to all: refused, nothing made.
TEST_F(SharedHost, LockDirectoryMadeOrOpenedByAnotherUserIsRefused) {
  const std::string lockDir = shared_ + "/zorvane";
  const std::string victim = dir_ + "/nologin";
  const std::string plantLink = "ln -s '" + victim + "' '" + lockDir + "/zr-pgsql-query_42'";
  // Made by the other user, with the lock file planted in it.
  ASSERT_NO_FATAL_FAILURE(AsOtherUser("mkdir '" + lockDir + "' && " + plantLink));
  auto made = testing::Run(Args({"-lock-dir=" + lockDir, "-dump-file=" + kDemo}), Env());
  EXPECT_EQ(made.exit_status, 1) << made.err;
  EXPECT_THAT(made.err, HasSubstr("[FATAL] pid["));
  EXPECT_THAT(made.err, HasSubstr("refusing locking directory (" + lockDir + "): owned by uid 65534, not by root"));
  EXPECT_THAT(made.err, Not(HasSubstr("another instance")));
  EXPECT_FALSE(fs::exists(victim));
  // Root's own directory open to all, with the other user's link in it.
  fs::remove_all(lockDir);
  fs::create_directory(lockDir);
  fs::permissions(lockDir, fs::perms(0777));
  ASSERT_NO_FATAL_FAILURE(AsOtherUser(plantLink));
  auto open = testing::Run(Args({"-lock-dir=" + lockDir, "-dump-file=" + kDemo}), Env());
  EXPECT_EQ(open.exit_status, 1) << open.err;
  EXPECT_THAT(open.err, HasSubstr("refusing locking directory (" + lockDir + "): writable by other users (mode 0777)"));
  EXPECT_FALSE(fs::exists(victim));
  // The agent's own directory in the shared one, as the default /var/lock/zorvane, serves.
  fs::remove_all(lockDir);
  auto own = testing::Run(Args({"-lock-dir=" + lockDir, "-dump-file=" + kDemo}), Env(), std::chrono::seconds(120));
  EXPECT_EQ(own.exit_status, 0) << own.err;
  EXPECT_TRUE(fs::is_regular_file(lockDir + "/zr-pgsql-query_42"));
}

// The other user makes the metrics agent's directory in a run directory open to all and listens
// there: the agent refuses the peer (one WARN line), reads no server variable and sends nothing.
TEST_F(SharedHost, MetricsAgentSocketOfAnotherUserIsRefused) {
  const std::string run = dir_ + "/run";
  fs::create_directory(run);
  fs::permissions(run, fs::perms(01777));
  const std::string sock = run + "/zr-pgsql-metrics_42/ipc";
  ASSERT_NO_FATAL_FAILURE(AsOtherUser("mkdir '" + run + "/zr-pgsql-metrics_42'"));
  auto peer = testing::StartMetricsPeer(ZR_SOURCE_DIR, dir_, sock, {"--vars=1:work_mem:4MB"},
                                        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  if (peer.error == testing::kGoNotInstalled) GTEST_SKIP() << peer.error;
  ASSERT_EQ(peer.error, "");

  // Live on lo (nothing to capture), both streams line by line.
  std::vector<std::string> a = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
  for (auto& s : Args({"-capture-device=lo", "-binding=127.0.0.1:1"})) a.push_back(s);
  testing::Child agent(a, Env());
  std::string seen;
  bool refused = false;
  while (auto line = agent.ReadLine(std::chrono::seconds(60))) {
    seen += *line + "\n";
    ASSERT_THAT(*line, Not(HasSubstr("MetricAgentVariable"))) << seen;
    if (line->find("error dialing connection: untrusted peer uid 65534 on " + sock) != std::string::npos) {
      refused = true;
      break;
    }
  }
  ASSERT_TRUE(refused) << seen;
  ::kill(agent.pid(), SIGTERM);
  while (auto line = agent.ReadLine(std::chrono::seconds(60))) seen += *line + "\n";
  EXPECT_EQ(agent.Wait(), 0) << seen;
  EXPECT_THAT(seen, Not(HasSubstr("MetricAgentVariable")));
  // Redialled every 250 ms, refused once in the log.
  size_t warnings = 0;
  for (size_t p = seen.find("untrusted peer uid"); p != std::string::npos; p = seen.find("untrusted peer uid", p + 1)) {
    warnings++;
  }
  EXPECT_EQ(warnings, 1u) << seen;
}

// The other user plants the log file and the query log as links to files the agent would create or
// append to, or leaves a query log of their own to read: refused, the targets never made.
TEST_F(SharedHost, LogFileAndQueryLogPlantedByAnotherUserAreRefused) {
  const std::string victimLog = dir_ + "/victim.log";
  const std::string victimCsv = dir_ + "/victim.csv";
  const std::string log = shared_ + "/zr-pgsql-query_42.log";
  const std::string csv = shared_ + "/queries.csv";
  const std::string theirs = shared_ + "/theirs.csv";
  ASSERT_NO_FATAL_FAILURE(AsOtherUser("ln -s '" + victimLog + "' '" + log + "' && ln -s '" + victimCsv + "' '" + csv +
                                      "' && : > '" + theirs + "'"));
  const std::string refusal = ": refusing a symbolic link in a directory writable by other users";

  auto toFile = testing::Run(Args({"-log-type=file", "-log-dir=" + shared_, "-dump-file=" + kDemo}), Env());
  EXPECT_EQ(toFile.exit_status, 1) << toFile.err;
  EXPECT_THAT(toFile.err, HasSubstr("[FATAL] pid["));
  EXPECT_THAT(toFile.err, HasSubstr("open " + log + refusal));
  EXPECT_FALSE(fs::exists(victimLog));

  struct Case {
    std::string path, reason;
  } cases[] = {
      {csv, refusal},
      {theirs, ": refusing a file of uid 65534 in a directory writable by other users"},
  };
  for (const Case& c : cases) {
    auto r = testing::Run(Args({"-query-log=" + c.path, "-dump-file=" + kDemo}), Env(), std::chrono::seconds(120));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("couldn't open " + c.path + " to log queries: open " + c.path + c.reason));
  }
  EXPECT_FALSE(fs::exists(victimCsv));
}

}  // namespace
}  // namespace zr::e2e
