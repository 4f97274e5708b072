#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tcpdump.h"
#include "testing/child.h"
#include "testing/fake_ssm.h"
#include "testing/metrics_peer.h"
#include "testing/postgres.h"
#include "testing/sanitizers.h"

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
    std::map<std::string, std::optional<std::string>> env = {};
  };
  const std::string fifo = dir_ + "/config.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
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
      // Values that a later stage would refuse, cut or overflow: refused once, before capture.
      {{"-max-query-slots=1073741824"}, true, 1, "max-query-slots=1073741824 is outside 1..1073741823"},
      {{"-max-query-slots=4294967295"}, true, 1, "max-query-slots=4294967295 is outside 1..1073741823"},
      {{"-vlan-level=4294967297"}, true, 1, "vlan-level=4294967297 is outside 0..8"},
      {{"-vlan-id=4294967297"}, true, 1, "vlan-id=4294967297 is outside 0..4095"},
      {{"-log-max-size=9223372036855"}, true, 1, "log-max-size=9223372036855 is outside "},
      {{"-log-max-backups=4294967296"}, true, 1, "log-max-backups=4294967296 is outside "},
      {{"-aggr-uri=aggregator"}, true, 1, "aggr-uri=aggregator is refused: address aggregator: missing port"},
      {{"-aggr-uri=/run/zr.sock"}, true, 1, "aggr-uri=/run/zr.sock is refused: the text protocol needs a UDP"},
      {{"-lock-dir=" + dir_ + "/stray/../lock"}, true, 1, "lock-dir=" + dir_ + "/stray/../lock is refused"},
      {{"-profiling=cpu/1ms"}, true, 1, "profiling=cpu/1ms is refused: prof: period in option"},
      // The environment refuses what the command line refuses.
      {{}, true, 1, "ZR_MAX_CONN: invalid value \"abc\" for flag -max-conn: parse error", {{"ZR_MAX_CONN", "abc"}}},
      {{}, true, 1, "ZR_VLAN_ID: invalid value \"1.5\" for flag -vlan-id: parse error", {{"ZR_VLAN_ID", "1.5"}}},
      // Configuration files are regular files: a device or a FIFO is refused at once.
      {{"-config-file=/dev/zero"}, true, 1, "/dev/zero: not a regular file"},
      {{"-config-file=" + fifo}, true, 1, fifo + ": not a regular file"},
  };
  for (const Case& c : cases) {
    auto env = c.env;
    env["__ZR_SUPERVISOR"] = std::nullopt;
    auto r = testing::Run(Args(c.args, c.defaults), testing::EnvWith(env));
    EXPECT_EQ(r.exit_status, c.status) << ::testing::PrintToString(c.args) << "\n" << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr(c.message)) << ::testing::PrintToString(c.args);
    // Once: one FATAL line, no panic.
    if (c.status == 1) {
      size_t fatal = 0;
      for (size_t at = r.err.find("[FATAL]"); at != std::string::npos; at = r.err.find("[FATAL]", at + 1)) fatal++;
      EXPECT_EQ(fatal, 1u) << ::testing::PrintToString(c.args) << "\n" << r.err;
      EXPECT_THAT(r.err, ::testing::Not(HasSubstr("panic"))) << ::testing::PrintToString(c.args);
    }
  }
  EXPECT_FALSE(fs::exists(dir_ + "/stray"));
}

// A parameter store that hands a page token out again would keep the agent in start-up forever:
// it ends with a FATAL line after a few requests.
TEST_F(Agent, RepeatedParameterStoreTokenIsFatal) {
  testing::FakeSsm fake(
      {.store_json = R"({"/agents/db/": [[{"Name": "/agents/db/max-conn", "Value": "10"}]]})", .paging = "alternate"});
  auto r = testing::Run(Args({}), testing::EnvWith({{"__ZR_SUPERVISOR", std::nullopt},
                                                    {"AWS_ACCESS_KEY_ID", "AKIDFAKE"},
                                                    {"AWS_SECRET_ACCESS_KEY", "fake-secret-key"},
                                                    {"AWS_SESSION_TOKEN", std::nullopt},
                                                    {"AWS_REGION", "eu-west-1"},
                                                    {"AWS_ENDPOINT_URL_SSM", fake.Endpoint()},
                                                    {"AWS_CONFIG_FILE", "/nonexistent"},
                                                    {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent"},
                                                    {"ZR_PARAMETER_STORE_PREFIX", "/agents/db"}}));
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_THAT(r.err,
              ::testing::ContainsRegex(
                  "\\[FATAL\\] pid\\[[0-9]+\\] parameter store path /agents/db/: page token repeated after 3 pages"));
  EXPECT_EQ(fake.Requests().size(), 3u);
}

TEST_F(Agent, UnprivilegedWithoutHelperIsStatus9) {
  if (geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
  std::vector<std::string> a = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  for (auto& s : Args({})) a.push_back(s);
  auto r = testing::Run(a, Env());
  EXPECT_EQ(r.exit_status, 9) << r.err;
  EXPECT_THAT(r.err, HasSubstr("need to run as root / elevated admin"));
  // A helper that is not there is named with the reason, status 9 as well.
  a.push_back("-pcap-helper=" + dir_ + "/no-such-helper");
  auto h = testing::Run(a, Env());
  EXPECT_EQ(h.exit_status, 9) << h.err;
  EXPECT_THAT(h.err, HasSubstr("pcap-helper \"" + dir_ + "/no-such-helper\" invalid: "));
}

// A live agent whose output (both streams) can be read line by line.
class Live {
 public:
  Live(std::vector<std::string> args, std::vector<std::string> env) {
    std::vector<std::string> a = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
    a.insert(a.end(), args.begin(), args.end());
    child_ = std::make_unique<testing::Child>(a, env);
  }
  // Reads lines until one holds text; false at the end of output or when no line came within
  // limit (a failure guard).
  bool WaitFor(const std::string& text, std::string* seen = nullptr,
               std::chrono::seconds limit = std::chrono::seconds(60)) {
    while (auto line = child_->ReadLine(limit)) {
      if (seen) *seen += *line + "\n";
      if (line->find(text) != std::string::npos) return true;
    }
    return false;
  }
  // The exit status after sig.
  int Signal(int sig, std::string* rest) {
    ::kill(child_->pid(), sig);
    return Finish(rest);
  }
  // The exit status once the agent has ended on its own; rest gets what it wrote until then.
  int Finish(std::string* rest, std::chrono::seconds limit = std::chrono::seconds(60)) {
    while (auto line = child_->ReadLine(limit)) *rest += *line + "\n";
    return child_->Wait();
  }
  // Ends the agent with SIGKILL, leaving its children be; the exit status (-1).
  int Kill() {
    ::kill(child_->pid(), SIGKILL);
    return child_->Wait();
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

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A capture file (or stream) holding only the pcap header: Linux cooked capture, no packets.
void WriteEmptyCapture(const std::string& path) {
  static const unsigned char header[] = {0xd4, 0xc3, 0xb2, 0xa1, 2,    0,    4, 0, 0,   0, 0, 0,
                                         0,    0,    0,    0,    0xff, 0xff, 0, 0, 113, 0, 0, 0};
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(header), sizeof header);
}

// The lock file is not inherited. The capture helper dies with its agent, but what the helper
// started outlives a SIGKILLed agent: it holds no descriptor on the lock file, and the next agent
// of the same host id takes the lock.
TEST_F(Agent, KilledAgentsHelperDoesNotHoldTheLock) {
  if (geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
  constexpr uid_t kNobody = 65534;
  const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                    fs::perms::others_exec;
  fs::permissions(dir_, open);
  for (const char* d : {"/lock", "/run"}) {
    fs::create_directories(dir_ + d);
    ASSERT_EQ(::chown((dir_ + d).c_str(), kNobody, kNobody), 0);
  }
  const std::string empty = dir_ + "/empty.pcap";
  WriteEmptyCapture(empty);
  fs::permissions(empty, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  // The helper writes a capture header, starts a process of its own, names it on the agent's log
  // and waits for it.
  const std::string helper = dir_ + "/helper";
  std::ofstream(helper) << "#!/bin/sh\ncat '" << empty << "'\nsleep 600 &\necho \"zr-helper-child $!\" >&2\nwait\n";
  ASSERT_EQ(::chown(helper.c_str(), kNobody, kNobody), 0);
  fs::permissions(helper, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

  // Every agent here runs as that user: root refuses a lock directory of another user's.
  auto asNobody = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    for (auto& s : Args(std::move(extra))) a.push_back(s);
    return a;
  };
  Live agent(asNobody({"-pcap-helper=" + helper}), Env());
  std::string seen;
  const std::string tag = "zr-helper-child ";
  ASSERT_TRUE(agent.WaitFor(tag, &seen)) << seen;
  const pid_t helperChild = std::stoi(seen.substr(seen.rfind(tag) + tag.size()));
  ASSERT_GT(helperChild, 1);
  struct KillHelperChild {
    pid_t pid;
    ~KillHelperChild() { ::kill(pid, SIGKILL); }
  } killHelperChild{helperChild};

  const std::string lock = dir_ + "/lock/zr-pgsql-query_42";
  auto held = testing::Run(asNobody({"-dump-file=" + empty}), Env(), std::chrono::seconds(120));
  EXPECT_EQ(held.exit_status, 5) << held.err;
  EXPECT_THAT(held.err, HasSubstr("another instance appears to be running"));

  EXPECT_EQ(agent.Kill(), -1);
  // Still running (a zombie shows no descriptors), and without the lock file.
  ASSERT_THAT(ReadFile("/proc/" + std::to_string(helperChild) + "/stat"), ::testing::ContainsRegex("\\) [SRD] "));
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(helperChild) + "/fd")) {
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(fd.path(), ec).string(), lock) << fd.path();
  }
  auto next = testing::Run(asNobody({"-dump-file=" + empty}), Env(), std::chrono::seconds(120));
  EXPECT_EQ(next.exit_status, 0) << next.err;
  EXPECT_THAT(next.err, ::testing::Not(HasSubstr("another instance")));
  EXPECT_THAT(next.err, HasSubstr("zr-pgsql-query version 1.8.429 exiting main"));
}

// A network namespace of the test's own with lo up; it goes, with every device in it, at the end.
class NetNamespace {
 public:
  NetNamespace() : name_("zr-agent-e2e-" + std::to_string(::getpid())) {
    auto r = Ip({"netns", "add", name_});
    if (r.exit_status != 0) {
      error_ = "ip netns add: " + r.err;
      return;
    }
    made_ = true;
    if (auto up = Ip({"-n", name_, "link", "set", "lo", "up"}); up.exit_status != 0) error_ = "lo up: " + up.err;
  }
  ~NetNamespace() {
    for (const auto& d : devices_) Ip({"-n", name_, "link", "del", d});
    if (made_) Ip({"netns", "del", name_});
  }
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& Error() const { return error_; }
  const std::string& Name() const { return name_; }
  // A veth pair, both ends up, the first with the address addr; empty, else why not.
  std::string AddVethPair(const std::string& a, const std::string& b, const std::string& addr) {
    auto r = Ip({"-n", name_, "link", "add", a, "type", "veth", "peer", "name", b});
    if (r.exit_status != 0) return "ip link add: " + r.err;
    devices_.push_back(a);
    for (const std::vector<std::string>& cmd :
         std::vector<std::vector<std::string>>{{"-n", name_, "addr", "add", addr, "dev", a},
                                               {"-n", name_, "link", "set", a, "up"},
                                               {"-n", name_, "link", "set", b, "up"}}) {
      if (auto c = Ip(cmd); c.exit_status != 0) return "ip " + cmd[3] + ": " + c.err;
    }
    return "";
  }
  static testing::RunResult Ip(std::vector<std::string> args) {
    args.insert(args.begin(), "/bin/ip");
    return testing::Run(args, testing::EnvWith({}));
  }

 private:
  std::string name_;
  std::string error_;
  bool made_ = false;
  std::vector<std::string> devices_;
};

// The capture devices are chosen once, at start ("any" unless one is named). A device with a
// matching address that appears while the agent runs changes the resolved binds: the network
// watchdog's next check ends every capture and the agent shuts down in order, status 0.
TEST_F(Agent, DeviceAppearingWhileRunningEndsTheCapture) {
  if (geteuid() != 0 || !fs::exists("/bin/ip")) GTEST_SKIP() << "needs root and ip";
  NetNamespace ns;
  if (!ns.Error().empty()) GTEST_SKIP() << ns.Error();
  std::vector<std::string> a = {"/bin/ip", "netns", "exec", ns.Name()};
  for (auto& s : Args({"-binding=0.0.0.0:5432", "-log-level=6"})) a.push_back(s);
  Live agent(a, Env());
  std::string seen;
  // The watchdog has taken the binds it compares with.
  ASSERT_TRUE(agent.WaitFor("Network watchdog started", &seen)) << seen;
  if (auto e = ns.AddVethPair("zrv0", "zrv1", "10.213.7.1/30"); !e.empty()) GTEST_SKIP() << e;
  // It checks once a minute; the guard allows for a loaded machine.
  EXPECT_TRUE(
      agent.WaitFor("Bindings ([]/0.0.0.0:5432/false) changed from {any-127.0.0.1:5432-} to "
                    "{any-10.213.7.1:5432-127.0.0.1:5432-}",
                    &seen, std::chrono::seconds(300)))
      << seen;
  std::string rest;
  EXPECT_EQ(agent.Finish(&rest), 0) << rest;
  EXPECT_THAT(rest, HasSubstr("zr-pgsql-query version 1.8.429 exiting main"));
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

std::string Base64Decode(const std::string& in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int acc = 0, bits = 0;
  for (char c : in) {
    const int v = val(c);
    if (v < 0) continue;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// The service on loopback over HTTPS (a self-signed certificate; the agent runs with
// -skip-certs): every request is recorded, answers follow a script that can change at any time.
class FakeApi {
 public:
  explicit FakeApi(const std::string& dir) : dir_(dir) {
    fs::create_directories(dir);
    auto cert =
        testing::Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                      "-nodes", "-keyout", dir + "/api.key", "-out", dir + "/api.crt", "-days", "2", "-subj",
                      "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1"},
                     testing::EnvWith({}));
    if (cert.exit_status != 0) error_ = "openssl: " + cert.err;
    SetScript("{}");
    child_ = std::make_unique<testing::Child>(
        std::vector<std::string>{"/usr/bin/python3", ZR_FAKE_SERVICE, "--record", dir + "/api.jsonl", "--script",
                                 dir + "/api-script.json", "--cert", dir + "/api.crt", "--key", dir + "/api.key"},
        testing::EnvWith({}));
    if (auto line = child_->ReadLine(std::chrono::seconds(60))) port_ = std::stoi(*line);
    if (port_ == 0) error_ += "fake service did not start";
  }
  const std::string& Error() const { return error_; }
  std::string Uri() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // Replaced whole: the service reads it again for every request.
  void SetScript(const std::string& json) {
    const std::string tmp = dir_ + "/api-script.json.tmp";
    std::ofstream(tmp) << json;
    fs::rename(tmp, dir_ + "/api-script.json");
  }
  struct Request {
    std::string method, path, body;
  };
  std::vector<Request> Requests() const {
    std::vector<Request> out;
    std::istringstream in(ReadFile(dir_ + "/api.jsonl"));
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;  // a line still being written
      out.push_back({j["method"], j["path"], Base64Decode(j["body"])});
    }
    return out;
  }
  // Waits (a failure guard only) until a request to a path starting with prefix was recorded.
  bool WaitForPath(const std::string& prefix) const {
    for (int i = 0; i < 1200; i++) {
      for (const auto& r : Requests()) {
        if (r.path.rfind(prefix, 0) == 0) return true;
      }
      ::usleep(50000);
    }
    return false;
  }

 private:
  std::string dir_;
  std::string error_;
  int port_ = 0;
  std::unique_ptr<testing::Child> child_;
};

// Limits are bounds, not reservations: the largest query-slot and connection limits, from the
// command line or from the per-host configuration, cost memory only for what is tracked. The
// agent runs with its address space limited far below what reserving them would take.
TEST_F(Agent, LargeLimitsTakeNoMemoryUpFront) {
  FakeApi api(dir_ + "/api");
  ASSERT_EQ(api.Error(), "");
  api.SetScript(R"({"rules": [{"path": "/v2/hosts/42/agents/zr-pgsql-query/config/current", "body": "{}"},
                              {"path": "/v2/hosts/42/agents/zr-pgsql-query/config",
                               "body": "{\"max-query-slots\": \"50000000\", \"max-conn\": \"100000000\"}"}]})");
  const std::string empty = dir_ + "/empty.pcap";
  WriteEmptyCapture(empty);
  const std::vector<std::vector<std::string>> cases = {
      {"-max-query-slots=1073741823", "-max-conn=4294967295", "-query-audit-pattern=."},
      {"-fetch-config=true", "-api-uri=" + api.Uri(), "-skip-certs"},
  };
  for (const auto& extra : cases) {
    std::vector<std::string> args = Args(extra);
    args.push_back("-dump-file=" + empty);
    if (!zr::testing::kAddressSanitizer)
      args.insert(args.begin(), {"/usr/bin/prlimit", "--as=" + std::to_string(4ull << 30), "--"});
    auto r = testing::Run(args, Env(), std::chrono::seconds(120));
    EXPECT_EQ(r.exit_status, 0) << ::testing::PrintToString(extra) << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr("zr-pgsql-query version 1.8.429 exiting main"));
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("panic")));
    if (!zr::testing::kAddressSanitizer) {
      EXPECT_LT(r.max_rss_kib, 200 << 10) << ::testing::PrintToString(extra);
    }
  }
}

// Per-query totals the agent sent to the text aggregator: executions of the simple (q) and
// extended (e) families and their rows, by query id.
struct AgentTotals {
  std::map<std::string, int64_t> calls, rows;
};

AgentTotals ParseAggregatorText(const std::string& text) {
  AgentTotals t;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string host, name, value;
    if (!(f >> host >> name >> value)) continue;
    for (const char* fam : {"host.queries.q.", "host.queries.e."}) {
      const std::string pfx = fam;
      if (name.rfind(pfx, 0) != 0 || name.size() < pfx.size() + 16) continue;
      const std::string id = name.substr(pfx.size(), 16);
      const std::string rest = name.substr(pfx.size() + 16);
      if (rest == ".tput") t.calls[id] += std::stoll(value);
      if (rest == ".affected_rows.tput") t.rows[id] += std::stoll(value);
    }
  }
  return t;
}

// Digests by query id from the uploads to /v2/queries, and how often each id was uploaded.
std::map<std::string, std::string> UploadedDigests(const std::vector<FakeApi::Request>& reqs,
                                                   std::map<std::string, int>* uploads = nullptr) {
  std::map<std::string, std::string> out;
  for (const auto& r : reqs) {
    if (r.path.rfind("/v2/queries", 0) != 0) continue;
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (!j.is_array()) continue;
    for (const auto& q : j) {
      char id[17];
      const uint64_t v = q["id"].is_string() ? std::stoull(q["id"].get<std::string>()) : q["id"].get<uint64_t>();
      std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(v));
      out[id] = q["digest"];
      if (uploads) (*uploads)[id]++;
    }
  }
  return out;
}

// One capture of single-statement workloads, recorded once for the suite, with the server's
// pg_stat_statements figures per table taken right after.
struct RecordedWorkload {
  std::string error;
  std::string file;
  int port = 0;
  std::map<std::string, std::pair<int64_t, int64_t>> server;  // table -> calls, rows
};

const char* const kTables[] = {"zr_read", "zr_write", "zr_ins"};

class AgentReplay : public Agent {
 protected:
  static void SetUpTestSuite() {
    w_ = new RecordedWorkload;
    if (geteuid() != 0 || !fs::exists("/usr/bin/tcpdump")) {
      w_->error = "tcpdump on lo needs root";
      return;
    }
    pg_ = new testing::PostgresServer;
    if (!pg_->Error().empty()) {
      w_->error = pg_->Error();
      return;
    }
    char tmpl[] = "/tmp/zr-agent-replay-XXXXXX";
    dir_s_ = ::mkdtemp(tmpl);
    fs::permissions(dir_s_, fs::perms::all);  // the pgbench script is read as postgres
    w_->file = dir_s_ + "/workload.pcap";
    w_->port = pg_->Port();
    pg_->Psql(
        "CREATE EXTENSION IF NOT EXISTS pg_stat_statements;"
        "CREATE TABLE zr_read (id int primary key, v int);"
        "INSERT INTO zr_read SELECT g, g FROM generate_series(1, 100) g;"
        "CREATE TABLE zr_write (id int primary key, v int);"
        "INSERT INTO zr_write SELECT g, 0 FROM generate_series(1, 100) g;"
        "CREATE TABLE zr_ins (id int, v int);");
    const std::string script = dir_s_ + "/workload.sql";
    std::ofstream(script) << "\\set id random(1, 100)\n"
                             "SELECT v FROM zr_read WHERE id <= :id;\n"
                             "UPDATE zr_write SET v = v + 1 WHERE id = :id;\n"
                             "INSERT INTO zr_ins (id, v) VALUES (:id, 1);\n";
    fs::permissions(script, fs::perms::owner_all | fs::perms::others_read);
    {
      Tcpdump dump(pg_->Port(), w_->file);
      pg_->Psql("SELECT pg_stat_statements_reset();");
      // A slow and a failing statement, sampled as important.
      pg_->Psql("SELECT pg_sleep(1.5);");
      pg_->Psql("SELECT * FROM zr_no_such_table;");
      for (const char* mode : {"simple", "extended", "prepared"}) {
        auto r = pg_->Pgbench({"-n", "-c", "2", "-t", "60", "-M", mode, "-f", script});
        if (r.exit_status != 0) w_->error = "pgbench: " + r.err;
      }
      // The last statement's sample is among the last the agent queues before its shutdown.
      pg_->Psql("SELECT * FROM zr_no_such_table_last;");
      pg_->Psql("SELECT 'zr-agent-end-marker';");
      if (!dump.WaitFor("zr-agent-end-marker")) w_->error = "capture incomplete";
      dump.Stop();
    }
    for (const char* t : kTables) {
      auto r = pg_->Psql(std::string("SELECT sum(calls), sum(rows) FROM pg_stat_statements WHERE query LIKE '%") + t +
                         " %' AND query NOT LIKE '%pg_stat_statements%' AND query NOT LIKE 'CREATE%' AND query NOT "
                         "LIKE 'INSERT INTO " +
                         t + " SELECT%';");
      int64_t calls = 0, rows = 0;
      std::sscanf(r.out.c_str(), "%ld|%ld", &calls, &rows);
      w_->server[t] = {calls, rows};
    }
  }
  static void TearDownTestSuite() {
    delete pg_;
    pg_ = nullptr;
    if (!dir_s_.empty()) fs::remove_all(dir_s_);
    delete w_;
  }
  void SetUp() override {
    Agent::SetUp();
    if (!w_->error.empty()) GTEST_SKIP() << w_->error;
  }
  std::vector<std::string> ReplayArgs(const FakeApi& api, int aggrPort, std::vector<std::string> extra) {
    std::vector<std::string> a = {"-dump-file=" + w_->file, "-binding=127.0.0.1:" + std::to_string(w_->port),
                                  "-api-uri=" + api.Uri(), "-skip-certs",
                                  "-aggr-uri=127.0.0.1:" + std::to_string(aggrPort)};
    a.insert(a.end(), extra.begin(), extra.end());
    return Args(a);
  }

  static RecordedWorkload* w_;
  static testing::PostgresServer* pg_;
  static std::string dir_s_;
};

RecordedWorkload* AgentReplay::w_ = nullptr;
testing::PostgresServer* AgentReplay::pg_ = nullptr;
std::string AgentReplay::dir_s_;

TEST_F(AgentReplay, ExecutionsAndRowsEqualTheServersOnePerDigestUpload) {
  FakeApi api(dir_);
  ASSERT_EQ(api.Error(), "");
  UdpListener aggr;
  auto r = testing::Run(ReplayArgs(api, aggr.Port(), {"-query-log=" + dir_ + "/queries.csv"}), Env(),
                        std::chrono::seconds(120));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const AgentTotals got = ParseAggregatorText(aggr.Drain());
  std::map<std::string, int> uploads;
  const auto digests = UploadedDigests(api.Requests(), &uploads);
  for (const auto& [id, n] : uploads) EXPECT_EQ(n, 1) << id << " " << digests.at(id);
  for (const char* t : kTables) {
    int64_t calls = 0, rows = 0;
    for (const auto& [id, digest] : digests) {
      if (digest.find(std::string(t) + " ") == std::string::npos) continue;
      calls += got.calls.count(id) ? got.calls.at(id) : 0;
      rows += got.rows.count(id) ? got.rows.at(id) : 0;
    }
    EXPECT_EQ(calls, w_->server[t].first) << t;
    EXPECT_EQ(rows, w_->server[t].second) << t;
    EXPECT_GT(calls, 0) << t << ": " << digests.size() << " digests uploaded\n" << r.err;
  }
  // One CSV row per uploaded digest, written when it was first queued.
  const std::string csv = ReadFile(dir_ + "/queries.csv");
  for (const auto& [id, digest] : digests) {
    EXPECT_THAT(csv, HasSubstr("," + std::to_string(std::stoull(id, nullptr, 16)) + ",")) << digest;
  }
}

TEST_F(AgentReplay, DryRunSendsOnlyGets) {
  FakeApi api(dir_);
  ASSERT_EQ(api.Error(), "");
  api.SetScript(R"({"rules": [{"path": "/v2/hosts/42/agents/zr-pgsql-query/config", "body": "{}"}]})");
  UdpListener aggr;
  auto r =
      testing::Run(ReplayArgs(api, aggr.Port(), {"-dry-run", "-fetch-config=true"}), Env(), std::chrono::seconds(120));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const auto reqs = api.Requests();
  ASSERT_FALSE(reqs.empty());
  for (const auto& q : reqs) EXPECT_EQ(q.method, "GET") << q.path;
  // Nor does anything reach the aggregator.
  EXPECT_THAT(aggr.Drain(), ::testing::Not(HasSubstr("host.queries.")));
}

TEST_F(AgentReplay, PerHostConfigurationFromTheApi) {
  FakeApi api(dir_);
  ASSERT_EQ(api.Error(), "");
  // A per-host value may not name a local path, nor change the transport built before it came:
  // log-dir, proxy-uri and skip-certs are skipped with a WARN each.
  api.SetScript(
      R"({"rules": [{"path": "/v2/hosts/42/agents/zr-pgsql-query/config/current", "body": "{}"},
                    {"path": "/v2/hosts/42/agents/zr-pgsql-query/config",
                     "body": "{\"max-conn\": \"77\", \"log-dir\": \"/tmp/elsewhere\", \"proxy-uri\": \"http://127.0.0.1:9\", \"skip-certs\": \"false\"}"}]})");
  UdpListener aggr;
  // A query log that cannot be opened is a WARN with the reason; the agent goes on without it.
  const std::string csv = dir_ + "/missing/queries.csv";
  auto r = testing::Run(ReplayArgs(api, aggr.Port(), {"-fetch-config=true", "-query-log=" + csv}), Env(),
                        std::chrono::seconds(120));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_THAT(r.err, ::testing::ContainsRegex("\\[WARN\\] pid\\[[0-9]+\\] couldn't open "));
  EXPECT_THAT(r.err,
              HasSubstr("couldn't open " + csv + " to log queries: open " + csv + ": No such file or directory"));
  EXPECT_THAT(r.err, HasSubstr("maxConn=77 "));
  for (const char* name : {"log-dir", "proxy-uri", "skip-certs"}) {
    EXPECT_THAT(r.err, HasSubstr(std::string("per-host configuration may not set ") + name + "; value skipped"));
  }
  bool reported = false;
  for (const auto& q : api.Requests()) {
    if (q.path.rfind("/v2/hosts/42/agents/zr-pgsql-query/config/current", 0) != 0) continue;
    auto j = nlohmann::json::parse(q.body, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << q.body;
    const auto& elems = j["Elems"];
    ASSERT_TRUE(elems.contains("max-conn")) << q.body;
    EXPECT_EQ(elems["max-conn"]["value"], "77");
    EXPECT_EQ(elems["max-conn"]["source"], "api");
    EXPECT_EQ(elems["api-token"]["value"], "secret");
    ASSERT_TRUE(elems.contains("proxy-uri") && elems.contains("skip-certs")) << q.body;
    EXPECT_EQ(elems["proxy-uri"].value("source", ""), "");  // an empty source is left out
    EXPECT_EQ(elems["skip-certs"].value("source", ""), "cmdline");
    EXPECT_THAT(q.body, ::testing::Not(HasSubstr("\"tok\"")));
    reported = true;
  }
  EXPECT_TRUE(reported);
}

// Live on lo against the suite's server: queries seen, then a signal.
TEST_F(AgentReplay, LiveCaptureSignalsAndQueryLog) {
  struct Case {
    int sig;
    const char* name;  // digits in names become '?' in digests
    bool stalled;
    std::string note;
  };
  const Case cases[] = {
      {SIGTERM, "term", false, "[event:sent]"},
      {SIGINT, "int", true, "[event:timeout]"},
      {SIGHUP, "hup", true, "[event:timeout]"},
  };
  for (const Case& c : cases) {
    FakeApi api(dir_ + "/" + std::to_string(c.sig));
    const std::string csv = dir_ + "/live-" + std::to_string(c.sig) + ".csv";
    Live agent(Args({"-binding=127.0.0.1:" + std::to_string(w_->port), "-capture-device=lo", "-api-uri=" + api.Uri(),
                     "-skip-certs", "-query-log=" + csv}),
               Env());
    std::string seen;
    ASSERT_TRUE(agent.WaitFor("sniffer agent for device 1 of 1", &seen)) << seen;
    const std::string marker = std::string("zr_live_marker_") + c.name;
    // Repeated until its digest was uploaded: capture starts a moment after the line above.
    bool uploaded = false;
    for (int i = 0; i < 600 && !uploaded; i++) {
      pg_->Psql("SELECT 1 AS " + marker + ";");
      for (const auto& [id, d] : UploadedDigests(api.Requests())) uploaded |= d.find(marker) != std::string::npos;
    }
    ASSERT_TRUE(uploaded) << c.sig;
    if (c.stalled) api.SetScript(R"({"rules": [{"path": "/v2/events", "stall": "headers"}]})");
    std::string rest;
    EXPECT_EQ(agent.Signal(c.sig, &rest), 0) << rest;
    EXPECT_THAT(rest, HasSubstr("zr-pgsql-query version 1.8.429 exiting on")) << c.sig;
    EXPECT_THAT(rest, HasSubstr(c.note)) << c.sig << "\n" << rest;
    // The row of the marker's digest is in the file once the process has ended.
    EXPECT_THAT(ReadFile(csv), HasSubstr(marker)) << c.sig;
    bool shutdownEvent = false;
    for (const auto& q : api.Requests()) shutdownEvent |= q.body.find("Agent Shutdown") != std::string::npos;
    EXPECT_TRUE(shutdownEvent) << c.sig;
  }
}

// The samples of the replay at the Go metrics agent on <run-dir>/zr-pgsql-metrics_42/ipc.
TEST_F(AgentReplay, ImportantSamplesReachTheMetricsAgent) {
  fs::create_directories(dir_ + "/run/zr-pgsql-metrics_42");
  // A server variable that leaves the slow-statement threshold at its default.
  auto peer =
      testing::StartMetricsPeer(ZR_SOURCE_DIR, dir_, dir_ + "/run/zr-pgsql-metrics_42/ipc", {"--vars=1:work_mem:4MB"});
  if (peer.error == testing::kGoNotInstalled) GTEST_SKIP() << peer.error;
  ASSERT_EQ(peer.error, "");
  FakeApi api(dir_ + "/api");
  ASSERT_EQ(api.Error(), "");
  UdpListener aggr;
  // Every event reaches the sampler, also when it falls behind on a loaded machine.
  auto r = testing::Run(ReplayArgs(api, aggr.Port(), {"-block-fanout"}), Env(), std::chrono::seconds(120));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // The agent has ended: every connection it made is closed, the last one after its samples.
  std::vector<nlohmann::json> samples;
  std::string accepted, lines;
  while (auto line = peer.child->ReadLine(std::chrono::seconds(60))) {
    lines += *line + "\n";
    EXPECT_FALSE(line->starts_with("error")) << *line;
    if (line->starts_with("accepted ")) accepted = line->substr(9);
    if (line->starts_with("sample ")) samples.push_back(nlohmann::json::parse(line->substr(7)));
    if (!accepted.empty() && line->starts_with("closed " + accepted + ":")) break;
  }
  struct Want {
    std::string text, error;
    double minLatency;
  };
  for (const Want& w : {Want{"SELECT pg_sleep(1.5);", "", 1.5}, Want{"SELECT * FROM zr_no_such_table;", "42P01", 0},
                        Want{"SELECT * FROM zr_no_such_table_last;", "42P01", 0}}) {
    int found = 0;
    for (const auto& s : samples) {
      if (Base64Decode(s["Text"].is_string() ? s["Text"].get<std::string>() : "") != w.text) continue;
      found++;
      EXPECT_EQ(s["SampleError"], w.error) << w.text;
      EXPECT_GE(s["Latency"].get<double>(), w.minLatency) << w.text;
      EXPECT_EQ(s["Host"], 42);
      EXPECT_EQ(s["Database"], "postgres");
      EXPECT_FALSE(s["Truncated"].get<bool>());
    }
    EXPECT_EQ(found, 1) << w.text << "\n" << lines << r.err;
  }
}

TEST_F(Agent, NoMatchingDevice) {
  if (geteuid() != 0) GTEST_SKIP() << "live capture needs root";
  // A named device that does not exist is listed but not kept.
  const std::string binding = "-binding=192.0.2.77:5432";
  const std::string device = "-capture-device=zrnosuch0";
  auto dry = testing::Run(Args({binding, device, "-dry-run"}), Env(), std::chrono::seconds(50));
  EXPECT_EQ(dry.exit_status, 0) << dry.err;
  EXPECT_THAT(dry.err, HasSubstr("No capture device matched binding=192.0.2.77:5432"));
  EXPECT_THAT(dry.err, HasSubstr("zr-pgsql-query version 1.8.429 exiting main"));
  // Outside dry-run it waits before the shutdown; a signal ends the wait.
  Live live(Args({binding, device}), Env());
  std::string seen;
  ASSERT_TRUE(live.WaitFor("No capture device matched binding=192.0.2.77:5432", &seen)) << seen;
  std::string rest;
  EXPECT_EQ(live.Signal(SIGTERM, &rest), 0) << rest;
  EXPECT_THAT(rest, ::testing::Not(HasSubstr("No capture device matched")));
}

TEST_F(AgentReplay, LockFileCases) {
  UdpListener aggr;
  FakeApi api(dir_);
  ASSERT_EQ(api.Error(), "");
  // A file left by an agent that is gone holds no lock: the replay runs.
  fs::create_directories(dir_ + "/lock");
  const std::string lock = dir_ + "/lock/zr-pgsql-query_42";
  std::ofstream(lock).close();
  fs::permissions(lock, fs::perms::owner_read);
  auto stale = testing::Run(ReplayArgs(api, aggr.Port(), {}), Env(), std::chrono::seconds(120));
  EXPECT_EQ(stale.exit_status, 0) << stale.err;
  // While a live agent holds it: refused with an empty __ZR_SUPERVISOR, taken by none under a set one.
  Live holder(Args({"-binding=127.0.0.1:" + std::to_string(w_->port), "-capture-device=lo"}), Env());
  std::string seen;
  ASSERT_TRUE(holder.WaitFor("sniffer agent for device 1 of 1", &seen)) << seen;
  struct Case {
    std::optional<std::string> supervisor;
    int status;
  };
  for (const Case& c : {Case{"", 5}, Case{std::nullopt, 5}, Case{"1", 0}}) {
    auto r = testing::Run(ReplayArgs(api, aggr.Port(), {}), testing::EnvWith({{"__ZR_SUPERVISOR", c.supervisor}}),
                          std::chrono::seconds(120));
    EXPECT_EQ(r.exit_status, c.status) << c.supervisor.value_or("(unset)") << "\n" << r.err;
    if (c.status == 5) {
      EXPECT_THAT(r.err, HasSubstr("another instance appears to be running"));
    }
  }
  std::string rest;
  EXPECT_EQ(holder.Signal(SIGTERM, &rest), 0) << rest;
}

}  // namespace
}  // namespace zr::e2e
