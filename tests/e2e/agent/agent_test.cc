#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tcpdump.h"
#include "testing/child.h"
#include "testing/postgres.h"

namespace zr::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A temporary directory and the agent's common arguments: nothing reaches a real service.
class Agent : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zr-agent-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    closedPort_ = testing::FreePort();  // nothing listens: every API call fails at once
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> Args(std::vector<std::string> extra, bool withDefaults = true) {
    std::vector<std::string> a = {ZR_AGENT};
    if (withDefaults) {
      for (std::string s :
           {"-host-id=42", "-api-token=tok", "-fetch-config=false", "-log-type=stderr", "-binding=127.0.0.1:5432"}) {
        a.push_back(s);
      }
      a.push_back("-api-uri=http://127.0.0.1:" + std::to_string(closedPort_));
      a.push_back("-lock-dir=" + dir_ + "/lock");
      a.push_back("-run-dir=" + dir_ + "/run");
      a.push_back("-aggr-uri=127.0.0.1:" + std::to_string(closedPort_));
      a.push_back("-aggr-bin-proto=false");
    }
    // Later flags of the same name win.
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  static std::vector<std::string> Env() { return testing::EnvWith({{"__ZR_SUPERVISOR", std::nullopt}}); }

  std::string dir_;
  int closedPort_ = 0;
};

TEST_F(Agent, StartUpStatusesAndMessages) {
  struct Case {
    std::vector<std::string> args;
    bool defaults;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"-version"}, false, 0, "zr-pgsql-query version 1.8.429"},
      {{"-no-such-flag"}, false, 1, "flag provided but not defined: -no-such-flag"},
      {{"-api-token=tok"}, false, 1, "host-id flag required."},
      {{"-api-token="}, true, 3, "api-token flag required."},
      {{"-proxy-uri=ftp://proxy.invalid:21"}, true, 4, "bad proxy: "},
      {{"-fetch-config=true"}, true, 7, "failed to get config from the API: "},
      {{"-log-type=FILE"}, true, 1, "illegal value for --log-type:FILE"},
      {{"-binding="}, true, 1, "binding flag required."},
      {{"-capture-mode=sync "}, true, 1, "Unknown capture mode"},
      {{"-max-conn=0"}, true, 1, "max-conn=0 is outside 1..4294967295"},
      {{"-digest-queue-size=-3"}, true, 1, "digest-queue-size=-3 is outside 1..1000000"},
      {{"-capture-subsampling=9"}, true, 1, "capture-subsampling=9 is outside 0..8"},
      {{"-strip-columns-regexp=("}, true, 1, "Invalid strip-columns-regexp regexp \"(\" : "},
      {{"-dump-file=" + dir_ + "/missing.pcap"}, true, 1, "error creating sniffer: "},
  };
  for (const Case& c : cases) {
    auto r = testing::Run(Args(c.args, c.defaults), Env());
    EXPECT_EQ(r.exit_status, c.status) << ::testing::PrintToString(c.args) << "\n" << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr(c.message)) << ::testing::PrintToString(c.args);
  }
}

TEST_F(Agent, UnprivilegedWithoutHelperIsStatus9) {
  if (geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
  std::vector<std::string> a = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  for (auto& s : Args({})) a.push_back(s);
  auto r = testing::Run(a, Env());
  EXPECT_EQ(r.exit_status, 9) << r.err;
  EXPECT_THAT(r.err, HasSubstr("need to run as root / elevated admin"));
}

// A live agent on lo whose output (both streams) can be read line by line.
class Live {
 public:
  Live(std::vector<std::string> args, std::vector<std::string> env) {
    std::vector<std::string> a = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
    a.insert(a.end(), args.begin(), args.end());
    child_ = std::make_unique<testing::Child>(a, env);
  }
  // Reads lines until one holds text; false at the end of output.
  bool WaitFor(const std::string& text, std::string* seen = nullptr) {
    while (auto line = child_->ReadLine(std::chrono::seconds(60))) {
      if (seen) *seen += *line + "\n";
      if (line->find(text) != std::string::npos) return true;
    }
    return false;
  }
  // The exit status after sig.
  int Signal(int sig, std::string* rest) {
    ::kill(child_->pid(), sig);
    while (auto line = child_->ReadLine(std::chrono::seconds(60))) *rest += *line + "\n";
    int st = 0;
    if (::waitpid(child_->pid(), &st, 0) != child_->pid()) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  std::unique_ptr<testing::Child> child_;
};

TEST_F(Agent, LockSignalsAndSupervisor) {
  if (geteuid() != 0) GTEST_SKIP() << "live capture on lo needs root";
  const std::string port = std::to_string(testing::FreePort());
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    Live first(Args({"-binding=127.0.0.1:" + port, "-capture-device=lo"}), Env());
    std::string seen;
    ASSERT_TRUE(first.WaitFor("sniffer agent for device 1 of 1", &seen)) << seen;
    // Same host id: refused on the terminal with the reason, status 5.
    auto second = testing::Run(Args({"-binding=127.0.0.1:" + port}), Env());
    EXPECT_EQ(second.exit_status, 5) << second.err;
    EXPECT_THAT(second.err, HasSubstr("another instance appears to be running: resource temporarily unavailable"));
    // Under log-type=file the message still reaches the terminal.
    fs::create_directories(dir_ + "/log");
    auto toFile =
        testing::Run(Args({"-binding=127.0.0.1:" + port, "-log-type=file", "-log-dir=" + dir_ + "/log"}), Env());
    EXPECT_EQ(toFile.exit_status, 5);
    EXPECT_THAT(toFile.err, HasSubstr("another instance appears to be running"));
    if (sig == SIGTERM) {
      // Another host id locks its own file; a supervised child takes no lock at all.
      Live other(Args({"-binding=127.0.0.1:" + port, "-capture-device=lo", "-host-id=43"}), Env());
      EXPECT_TRUE(other.WaitFor("sniffer agent for device 1 of 1"));
      Live supervised(Args({"-binding=127.0.0.1:" + port, "-capture-device=lo"}),
                      testing::EnvWith({{"__ZR_SUPERVISOR", "1"}}));
      EXPECT_TRUE(supervised.WaitFor("sniffer agent for device 1 of 1"));
      std::string r1, r2;
      EXPECT_EQ(other.Signal(SIGTERM, &r1), 0);
      EXPECT_EQ(supervised.Signal(SIGTERM, &r2), 0);
    }
    std::string rest;
    EXPECT_EQ(first.Signal(sig, &rest), 0) << rest;
    // The API refuses connections at once: the event task completes.
    EXPECT_THAT(rest, HasSubstr("zr-pgsql-query version 1.8.429 exiting on"));
    EXPECT_THAT(rest, HasSubstr("[event:sent]"));
  }
  EXPECT_TRUE(fs::exists(dir_ + "/lock/zr-pgsql-query_42"));
  EXPECT_EQ(fs::status(dir_ + "/lock/zr-pgsql-query_42").permissions() & fs::perms::all, fs::perms::owner_read);
}

TEST_F(Agent, UncreatableLockDirectoryIsFatal) {
  std::ofstream(dir_ + "/plain") << "x";
  auto r = testing::Run(Args({"-lock-dir=" + dir_ + "/plain/lock", "-dump-file=/dev/null"}), Env());
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("error creating locking directory (" + dir_ + "/plain/lock): "));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("another instance")));
}

// A UDP text aggregator on a free port.
class UdpListener {
 public:
  UdpListener() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) perror("bind");
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    int big = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ~UdpListener() { ::close(fd_); }
  int Port() const { return port_; }
  // Everything received so far (the sender has finished).
  std::string Drain() {
    std::string all;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) return all;
      all.append(buf, static_cast<size_t>(n));
      all.push_back('\n');
    }
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(Agent, ReplayOfACaptureReachesTheAggregator) {
  if (geteuid() != 0 || !fs::exists("/usr/bin/tcpdump")) GTEST_SKIP() << "tcpdump on lo needs root";
  testing::PostgresServer pg;
  if (!pg.Error().empty()) GTEST_SKIP() << pg.Error();
  const std::string file = dir_ + "/replay.pcap";
  {
    Tcpdump dump(pg.Port(), file);
    ASSERT_EQ(pg.Psql("CREATE TABLE agent_e2e (id int); INSERT INTO agent_e2e VALUES (1), (2), (3);").exit_status, 0);
    for (int i = 0; i < 5; i++) pg.Psql("SELECT * FROM agent_e2e WHERE id < 3;");
    pg.Psql("SELECT 'zr-agent-end-marker';");
    ASSERT_TRUE(dump.WaitFor("zr-agent-end-marker"));
    dump.Stop();
  }
  UdpListener aggr;
  auto r = testing::Run(Args({"-dump-file=" + file, "-binding=127.0.0.1:" + std::to_string(pg.Port()),
                              "-aggr-uri=127.0.0.1:" + std::to_string(aggr.Port())}),
                        Env(), std::chrono::seconds(120));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("creating zr-pgsql-query sniffer agent for file: " + file));
  EXPECT_THAT(r.err, HasSubstr("zr-pgsql-query version 1.8.429 exiting main"));
  // Credentials never reach the log.
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("tok ")));
  const std::string metrics = aggr.Drain();
  EXPECT_THAT(metrics, HasSubstr("host.queries.")) << "port " << aggr.Port() << "\n" << r.err;
}

}  // namespace
}  // namespace zr::e2e
