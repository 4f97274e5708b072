// Planted secrets: the API token, a proxy password, AWS keys, and role, subscription, dblink,
// user-mapping and server passwords in the captured statements. The agent runs unprivileged with
// the capture helper, through an authenticating CONNECT proxy to the service fake, with the
// parameter store, the Go metrics peer, a query log and a log file; none of the secrets may show
// in anything it writes or sends, nor in its helper's environment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/testing_fake.h"
#include "platform/sync/annotations.h"
#include "platform/sync/lock.h"
#include "tcpdump.h"
#include "testing/child.h"
#include "testing/fake_ssm.h"
#include "testing/listen.h"
#include "testing/metrics_peer.h"
#include "testing/postgres.h"

namespace zr::e2e {
namespace {

namespace fs = std::filesystem;
using platform::http::testing::FakeService;
using ::testing::HasSubstr;

constexpr uid_t kNobody = 65534;

std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Unbase64(const std::string& text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An HTTP CONNECT proxy on 127.0.0.1 that asks for Basic credentials. It tunnels every CONNECT
// with the right ones to 127.0.0.1:target, whatever host it names; in echo mode it refuses each
// with a status line that echoes the credentials it got, followed by control bytes.
class ConnectProxy {
 public:
  ConnectProxy(std::string basic, int target, bool echo) : basic_(std::move(basic)), target_(target), echo_(echo) {
    fd_ = testing::ListenLoopback(&port_);
    accept_ = std::thread([this] { Accept(); });
  }
  ~ConnectProxy() {
    stop_ = true;
    accept_.join();
    platform::sync::MutexLock l(mu_);
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  int Tunnels() const { return tunnels_; }
  int Echoes() const { return echoes_; }

 private:
  bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 100) > 0;
  }
  void Accept() {
    while (!stop_) {
      if (!Readable(fd_)) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      platform::sync::MutexLock l(mu_);
      conns_.emplace_back([this, c] {
        Serve(c);
        ::close(c);
      });
    }
  }
  static void WriteAll(int fd, std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  void Serve(int c) {
    std::string head;
    char buf[16384];
    while (!stop_ && head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      if (!Readable(c)) continue;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    std::string auth;
    const std::string key = "\r\nProxy-Authorization: ";
    if (size_t p = head.find(key); p != std::string::npos) {
      p += key.size();
      auth = head.substr(p, head.find("\r\n", p) - p);
    }
    if (echo_) {
      echoes_++;
      WriteAll(c, "HTTP/1.1 403 Denied " + auth + " \x1b[31m\x07\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    if (auth != "Basic " + basic_) {
      WriteAll(c, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(target_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      WriteAll(c, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      ::close(up);
      return;
    }
    tunnels_++;
    WriteAll(c, "HTTP/1.1 200 Connection established\r\n\r\n");
    WriteAll(up, head.substr(head.find("\r\n\r\n") + 4));
    pollfd p[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
    while (!stop_) {
      if (::poll(p, 2, 100) <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2 && !done; i++) {
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          done = true;
        } else {
          WriteAll(p[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)));
        }
      }
      if (done) break;
    }
    ::close(up);
  }

  std::string basic_;
  int target_;
  bool echo_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> tunnels_{0}, echoes_{0};
  std::thread accept_;
  platform::sync::BlockingMutex mu_;
  std::vector<std::thread> conns_ GUARDED_BY(mu_);
};

struct Secret {
  std::string name, value;
};

// What every output is searched for.
struct Planted {
  std::string token = "ZrTok-4f7c2e9b1a";
  std::string proxyUser = "zruser";
  std::string proxyPassword = "ZrPx-8d3b/5c";  // in the URL as ZrPx-8d3b%2F5c
  std::string awsKey = "AKIDZRPLANTED42", awsSecret = "ZrAwsSecret-9e1f", awsSession = "ZrAwsSession-7a2b";
  std::vector<Secret> All() const {
    std::vector<Secret> s = {{"token", token},
                             {"proxy password", proxyPassword},
                             {"proxy password (escaped)", "ZrPx-8d3b%2F5c"},
                             {"proxy Basic credentials", Base64(proxyUser + ":" + proxyPassword)},
                             {"AWS access key", awsKey},
                             {"AWS secret key", awsSecret},
                             {"AWS session token", awsSession}};
    for (const char* p : {"ZrRole-1", "ZrRole-2", "ZrRole-3", "ZrSub-1", "ZrSub-2", "ZrDbl-1", "ZrDbl-2", "ZrDbl-3",
                          "ZrBound-1", "ZrMap-1", "ZrMap-2", "ZrSrv-1", "ZrSrv-2"})
      s.push_back({"statement password", p});
    return s;
  }
};

// Every secret found in text, as "<what>: <secret>" lines.
std::string Leaks(const std::string& text, const Planted& planted) {
  std::string out;
  for (const auto& s : planted.All())
    if (text.find(s.value) != std::string::npos) out += s.name + ": " + s.value + "\n";
  if (text.find('\x1b') != std::string::npos) out += "raw escape byte\n";
  return out;
}

class AgentSecrets : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || !fs::exists("/usr/bin/setpriv") || !fs::exists("/usr/bin/tcpdump"))
      GTEST_SKIP() << "needs root, setpriv and tcpdump";
    char tmpl[] = "/tmp/zr-secrets-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    // What the unprivileged agent, its helper and the metrics peer write.
    for (const char* d : {"/lock", "/run", "/log", "/out"}) {
      fs::create_directories(dir_ + d);
      ASSERT_EQ(::chown((dir_ + d).c_str(), kNobody, kNobody), 0);
    }
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // The planted statements on a server of the test's own, captured by tcpdump into dir_/capture.pcap.
  std::string RecordStatements(testing::PostgresServer& pg) {
    const std::string port = std::to_string(pg.Port());
    const std::string self = "host=127.0.0.1 port=" + port + " dbname=postgres user=postgres";
    const std::string file = dir_ + "/capture.pcap";
    const std::string script = dir_ + "/bound.sql";
    std::ofstream(script) << "SELECT * FROM dblink(:conn, 'SELECT 1') AS t(a int);\n";
    Tcpdump dump(pg.Port(), file);
    for (const std::string& sql : std::vector<std::string>{
             "CREATE EXTENSION IF NOT EXISTS dblink",
             "CREATE EXTENSION IF NOT EXISTS postgres_fdw",
             "CREATE ROLE zr_victim LOGIN PASSWORD 'ZrRole-1'",
             "ALTER/**/ROLE zr_victim PASSWORD 'ZrRole-2'",
             "alter role zr_victim/*x*/password 'ZrRole-3'",
             "CREATE SUBSCRIPTION zr_sub CONNECTION 'host=127.0.0.1 port=1 dbname=none user=u password=ZrSub-1' "
             "PUBLICATION zr_pub WITH (connect = false)",
             "ALTER SUBSCRIPTION zr_sub CONNECTION 'host=127.0.0.1 port=1 password = ZrSub-2'",
             "SELECT dblink_connect('zr_c', '" + self + " password=ZrDbl-1')",
             "SELECT * FROM dblink('" + self + " password=ZrDbl-2', 'SELECT 1') AS t(a int)",
             "SELECT dblink_exec('postgresql://postgres:ZrDbl-3@127.0.0.1:" + port + "/postgres', 'SELECT 1')",
             "CREATE SERVER zr_srv FOREIGN DATA WRAPPER postgres_fdw OPTIONS (host '127.0.0.1', port '" + port +
                 "', dbname 'postgres')",
             "CREATE USER MAPPING FOR zr_victim SERVER zr_srv OPTIONS (user 'zr_victim', password 'ZrMap-1')",
             "ALTER USER MAPPING FOR zr_victim SERVER zr_srv OPTIONS (SET password 'ZrMap-2')",
             // postgres_fdw refuses a server password: an error, sampled as important.
             "ALTER SERVER zr_srv OPTIONS (ADD password 'ZrSrv-1')",
             "CREATE SERVER zr_srv2 FOREIGN DATA WRAPPER postgres_fdw OPTIONS (host 'h', password 'ZrSrv-2')",
         }) {
      pg.Psql(sql);
    }
    fs::permissions(dir_ + "/bound.sql", fs::perms::owner_all | fs::perms::others_read);
    // A connection string bound as a parameter of a prepared statement.
    auto bound =
        pg.Pgbench({"-n", "-t", "2", "-M", "prepared", "-f", script, "-D", "conn=" + self + " password=ZrBound-1"});
    if (bound.exit_status != 0) return "pgbench: " + bound.out + bound.err;
    pg.Psql("SELECT 'zr-secrets-sampled-marker' FROM zr_no_such_table");
    pg.Psql("SELECT 'zr-agent-end-marker'");
    if (!dump.WaitFor("zr-agent-end-marker")) return "capture incomplete";
    dump.Stop();
    ::chown(file.c_str(), kNobody, kNobody);
    return "";
  }

  std::vector<std::string> Unprivileged(std::vector<std::string> argv) {
    std::vector<std::string> a = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    a.insert(a.end(), argv.begin(), argv.end());
    return a;
  }

  std::string dir_;
};

TEST_F(AgentSecrets, NoneInAnyOutput) {
  const Planted planted;
  testing::PostgresServer pg;
  if (!pg.Error().empty()) GTEST_SKIP() << pg.Error();
  ASSERT_EQ(RecordStatements(pg), "");

  // The Go peer, unprivileged as well, on the agent's metrics socket.
  fs::create_directories(dir_ + "/run/zr-pgsql-metrics_42");
  ASSERT_EQ(::chown((dir_ + "/run/zr-pgsql-metrics_42").c_str(), kNobody, kNobody), 0);
  auto peer = testing::StartMetricsPeer(ZR_SOURCE_DIR, dir_, dir_ + "/run/zr-pgsql-metrics_42/ipc",
                                        {"--vars=1:work_mem:4MB"}, Unprivileged({}));
  if (peer.error == testing::kGoNotInstalled) GTEST_SKIP() << peer.error;
  ASSERT_EQ(peer.error, "");

  FakeService api(true);
  ASSERT_GT(api.Port(), 0);
  api.Script({{"rules",
               {{{"path", "/v2/hosts/42/agents/zr-pgsql-query/config/current"}, {"body", "{}"}},
                {{"path", "/v2/hosts/42/agents/zr-pgsql-query/config"}, {"body", "{}"}}}}});
  testing::FakeSsm ssm({.access_key = planted.awsKey,
                        .secret = planted.awsSecret,
                        .token = planted.awsSession,
                        .region = "eu-west-1",
                        .store_json = R"({"/zr/agent/": [[{"Name": "/zr/agent/max-conn", "Value": "77"}]]})"});
  ConnectProxy proxy(Base64(planted.proxyUser + ":" + planted.proxyPassword), api.Port(), false);
  const std::string proxyURL =
      "http://" + planted.proxyUser + ":ZrPx-8d3b%2F5c@127.0.0.1:" + std::to_string(proxy.Port());

  // The helper notes its process id, then hands the capture over and stays until it is killed.
  const std::string helper = dir_ + "/helper";
  std::ofstream(helper) << "#!/bin/sh\necho $$ > " << dir_ << "/out/helper.pid\ncat " << dir_
                        << "/capture.pcap\nexec sleep 600\n";
  ASSERT_EQ(::chown(helper.c_str(), kNobody, kNobody), 0);
  fs::permissions(helper, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

  const std::vector<std::string> env = testing::EnvWith({{"__ZR_SUPERVISOR", std::nullopt},
                                                         {"ZR_API_TOKEN", planted.token},
                                                         {"HTTPS_PROXY", proxyURL},
                                                         {"https_proxy", proxyURL},
                                                         {"ALL_PROXY", proxyURL},
                                                         // The parameter store on loopback goes direct.
                                                         {"NO_PROXY", "127.0.0.1"},
                                                         {"no_proxy", "127.0.0.1"},
                                                         {"AWS_ACCESS_KEY_ID", planted.awsKey},
                                                         {"AWS_SECRET_ACCESS_KEY", planted.awsSecret},
                                                         {"AWS_SESSION_TOKEN", planted.awsSession},
                                                         {"AWS_REGION", "eu-west-1"},
                                                         {"AWS_ENDPOINT_URL_SSM", ssm.Endpoint()},
                                                         {"AWS_CONFIG_FILE", "/nonexistent"},
                                                         {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent"}});
  // A name, not loopback, so that every call goes through the proxy.
  const std::vector<std::string> args = {ZR_AGENT,
                                         "-host-id=42",
                                         "-fetch-config=true",
                                         "-proxy-uri=auto",
                                         "-skip-certs",
                                         "-api-uri=https://zr-api.test:" + std::to_string(api.Port()),
                                         "-parameter-store-prefix=/zr/agent",
                                         "-pcap-helper=" + helper,
                                         "-binding=127.0.0.1:" + std::to_string(pg.Port()),
                                         "-log-type=file",
                                         "-log-dir=" + dir_ + "/log",
                                         "-log-level=6",
                                         "-lock-dir=" + dir_ + "/lock",
                                         "-run-dir=" + dir_ + "/run",
                                         "-query-log=" + dir_ + "/out/queries.csv",
                                         "-aggr-uri=127.0.0.1:" + std::to_string(testing::FreePort()),
                                         "-aggr-bin-proto=false",
                                         "-block-fanout"};
  // sh -c takes the agent's path as $0 and the rest as its arguments.
  std::vector<std::string> full = Unprivileged({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"});
  full.insert(full.end(), args.begin(), args.end());
  testing::Child live(full, env);

  // The marker's sample reached the peer: the capture went through.
  std::string peerLines;
  bool marker = false;
  for (int i = 0; i < 600 && !marker; i++) {
    auto line = peer.child->ReadLine(std::chrono::seconds(60));
    if (!line) break;
    peerLines += *line + "\n";
    if (line->starts_with("sample ")) {
      auto j = nlohmann::json::parse(line->substr(7), nullptr, false);
      if (j.is_object() && j["Text"].is_string())
        marker |= Unbase64(j["Text"].get<std::string>()).find("zr-secrets-sampled-marker") != std::string::npos;
    }
  }
  if (!marker) {
    ::kill(live.pid(), SIGKILL);
    std::string output;
    while (auto line = live.ReadLine(std::chrono::seconds(5))) output += *line + "\n";
    std::string logs;
    for (const auto& f : fs::directory_iterator(dir_ + "/log")) logs += ReadFile(f.path().string());
    FAIL() << "no sample of the marker\npeer:\n" << peerLines << "agent:\n" << output << "log:\n" << logs;
  }
  // The digests were uploaded (a failure guard only: the upload runs each second).
  auto uploaded = [&] {
    for (const auto& rec : api.Records())
      if (rec.value("path", "").starts_with("/v2/queries")) return true;
    return false;
  };
  for (int i = 0; i < 1200 && !uploaded(); i++) ::usleep(50000);
  // The helper's environment, read while it runs.
  std::string helperEnviron;
  pid_t helperPid = 0;
  for (int i = 0; i < 600 && helperEnviron.empty(); i++) {
    const std::string pid = ReadFile(dir_ + "/out/helper.pid");
    if (!pid.empty()) {
      helperPid = std::stoi(pid);
      helperEnviron = ReadFile("/proc/" + std::to_string(helperPid) + "/environ");
    }
    if (helperEnviron.empty()) ::usleep(50000);
  }
  // The helper dies with the agent; should it not, it goes with the test (only while that process
  // id is still the helper's sleep).
  struct KillHelper {
    pid_t& pid;
    ~KillHelper() {
      const std::string sleep = std::string("sleep") + '\0' + "600" + '\0';
      if (pid > 1 && ReadFile("/proc/" + std::to_string(pid) + "/cmdline") == sleep) ::kill(pid, SIGKILL);
    }
  } killHelper{helperPid};
  ::kill(live.pid(), SIGTERM);
  std::string output;
  while (auto line = live.ReadLine(std::chrono::seconds(60))) output += *line + "\n";
  EXPECT_EQ(live.Wait(), 0) << output;
  while (auto line = peer.child->ReadLine(std::chrono::seconds(5))) peerLines += *line + "\n";

  // Evidence that each path ran: the store was read with the keys, the calls went through the
  // proxy, the helper had an environment, the withheld statements were sampled without text.
  EXPECT_FALSE(ssm.Requests().empty());
  EXPECT_GT(proxy.Tunnels(), 0);
  EXPECT_THAT(helperEnviron, HasSubstr("PATH="));
  std::string samples;
  int withheld = 0;
  for (std::istringstream in(peerLines); std::getline(in, samples);) {
    if (!samples.starts_with("sample ")) continue;
    auto j = nlohmann::json::parse(samples.substr(7), nullptr, false);
    if (j.is_object() && j["TextEmptyReason"] == "sensitive-data") withheld++;
  }
  EXPECT_GT(withheld, 0) << peerLines;

  // Every output, searched.
  std::vector<std::pair<std::string, std::string>> outputs = {
      {"stdout and stderr", output},
      {"query log", ReadFile(dir_ + "/out/queries.csv")},
      {"helper environment", helperEnviron},
      {"metrics peer", peerLines},
  };
  EXPECT_THAT(outputs[1].second, HasSubstr("dblink"));
  std::string logs;
  for (const auto& f : fs::directory_iterator(dir_ + "/log")) logs += ReadFile(f.path().string());
  EXPECT_THAT(logs, HasSubstr("exiting on"));
  outputs.push_back({"log files", logs});
  std::string texts;
  for (std::istringstream in(peerLines); std::getline(in, samples);) {
    if (!samples.starts_with("sample ")) continue;
    auto j = nlohmann::json::parse(samples.substr(7), nullptr, false);
    if (j.is_object() && j["Text"].is_string()) texts += Unbase64(j["Text"].get<std::string>()) + "\n";
  }
  outputs.push_back({"sample texts", texts});
  std::string recorded;
  for (auto rec : api.Records()) {
    recorded += FakeService::Body(rec) + "\n";
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& h : rec["headers"])
      if (h[0] != "Authorization") headers.push_back(h);
    rec["headers"] = headers;
    rec.erase("body");
    recorded += rec.dump() + "\n";
  }
  EXPECT_THAT(recorded, HasSubstr("/v2/queries"));
  outputs.push_back({"service recordings", recorded});
  std::string ssmBodies;
  for (const auto& b : ssm.Requests()) ssmBodies += b + "\n";
  outputs.push_back({"parameter store requests", ssmBodies});
  for (const auto& [what, text] : outputs) EXPECT_EQ(Leaks(text, planted), "") << what << ":\n" << text;
}

// A proxy that echoes the credentials in its reason phrase: the FATAL line of a failed
// configuration fetch shows the reason escaped, with the credentials hidden.
TEST_F(AgentSecrets, EchoingProxyInTheFatalLine) {
  const Planted planted;
  ConnectProxy proxy(Base64(planted.proxyUser + ":" + planted.proxyPassword), testing::FreePort(), true);
  const std::string proxyURL =
      "http://" + planted.proxyUser + ":ZrPx-8d3b%2F5c@127.0.0.1:" + std::to_string(proxy.Port());
  auto r = testing::Run({ZR_AGENT, "-host-id=42", "-fetch-config=true", "-proxy-uri=" + proxyURL, "-skip-certs",
                         "-api-uri=https://zr-api.test:443", "-log-type=stderr", "-binding=127.0.0.1:5432",
                         "-dump-file=/dev/null", "-lock-dir=" + dir_ + "/lock", "-run-dir=" + dir_ + "/run"},
                        testing::EnvWith({{"__ZR_SUPERVISOR", std::nullopt}, {"ZR_API_TOKEN", planted.token}}));
  EXPECT_EQ(r.exit_status, 7) << r.err;
  EXPECT_EQ(proxy.Echoes(), 1);
  EXPECT_THAT(r.err, HasSubstr("failed to get config from the API: "));
  EXPECT_THAT(r.err, HasSubstr("Denied Basic xxxxx \\x1b[31m\\a"));
  EXPECT_EQ(Leaks(r.out + r.err, planted), "") << r.err;
}

}  // namespace
}  // namespace zr::e2e
