/*
 * Tests capture through the helper by putting a shell script in its place. The script records the
 * arguments and environment it gets and writes a line to standard error. Then, by its mode file,
 * it streams a prepared capture, exits at once, or repeats one packet until killed. The tests
 * check the argument list, the filtered environment, the packets reaching handlers, the logging of
 * the helper's exit and standard error, the interrupt raised at its end, the kill when the sniffer
 * ends, and setup failures. A last test runs real tcpdump behind a wrapper when run as root.
 */
#include "agents/proto/tcp/sniffer/helper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agents/proto/pcap/testing_pcap.h"
#include "agents/proto/tcp/sniffer/testing_loopback.h"
#include "agents/proto/tcp/sniffer/testing_source.h"
#include "core/signals/signals.h"
#include "platform/sync/lock.h"
#include "testing/env.h"
#include "testing/log_lines.h"

namespace zr::agents::proto::tcp::sniffer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zr::testing::LogLines;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits on newlines; a final newline adds no empty element, so the args file, one argument per
// line, compares equal to the argument vector.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Interrupts the process received, through the one signal channel of the process.
std::atomic<int>& Interrupts() {
  // Set up once per process: a detached thread installs a handler that counts every signal, and
  // the loops below make sure it is in place before any test compares counts. The counter is never
  // freed, so it stays valid while that thread runs.
  static std::atomic<int>* n = [] {
    auto* c = new std::atomic<int>(0);
    std::thread([c] { core::signals::HandleStandardSignals([c](core::signals::Signal) { (*c)++; }); }).detach();
    // Installed once an interrupt of our own goes through.
    while (!core::signals::SelfInterrupt()) std::this_thread::yield();
    while (c->load() == 0) std::this_thread::yield();
    return c;
  }();
  return *n;
}

// Polls f up to 400 times, 25 ms apart (about ten seconds), then gives it one last try.
bool Eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 400; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return f();
}

const std::string kFilter =
    "ip proto \\tcp and ((dst host 127.0.0.1 and dst port 5432) or (src host 127.0.0.1 and src port 5432))";

// A helper program that records its arguments and environment, says something on standard
// error and, by its mode file, writes a capture and exits with its status file's number, writes
// nothing, or writes one packet again and again until killed.
class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)Interrupts();
    // mkdtemp replaces the XXXXXX inside the string's own buffer, so tmpl then holds the created
    // directory's name.
    std::string tmpl = (fs::temp_directory_path() / "zrhelper.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    namespace pt = pcap::fixtures;
    {
      // A Linux cooked capture (link type 113, as on "any") of a request, its answer and a second
      // request whose numbers follow on: 100+5 bytes gives 105, and 500+5 gives 505.
      pt::PcapWriter w(dir_ + "/capture.pcap", 113);
      w.Write(1, 0, pt::Frame(113, {pt::Ep("127.0.0.1:40000"), pt::Ep("127.0.0.1:5432"), 100, 500, 0x018, "hello"}));
      w.Write(1, 10, pt::Frame(113, {pt::Ep("127.0.0.1:5432"), pt::Ep("127.0.0.1:40000"), 500, 105, 0x018, "world"}));
      w.Write(1, 20, pt::Frame(113, {pt::Ep("127.0.0.1:40000"), pt::Ep("127.0.0.1:5432"), 105, 505, 0x018, "again"}));
    }
    const std::string cap = Slurp(dir_ + "/capture.pcap");
    // The first 24 bytes are the pcap file header, which the endless mode sends once before
    // repeating a record.
    std::ofstream(dir_ + "/header.bin", std::ios::binary) << cap.substr(0, 24);
    {
      pt::PcapWriter w(dir_ + "/one.pcap", 113);
      w.Write(2, 0, pt::Frame(113, {pt::Ep("127.0.0.1:40001"), pt::Ep("127.0.0.1:5432"), 1, 1, 0x018, "ping"}));
    }
    // The single packet record of one.pcap without its file header, repeated by the endless mode
    // after header.bin.
    std::ofstream(dir_ + "/record.bin", std::ios::binary) << Slurp(dir_ + "/one.pcap").substr(24);
    Set("mode", "stream");
    Set("status", "0");
    helper_ = dir_ + "/zr-dump";
    // The script writes args and env before it reads its mode, so both files exist whenever it
    // started, even in the modes that stream nothing.
    std::ofstream(helper_) << "#!/bin/sh\n"
                           << "D=" << dir_ << "\n"
                           << "printf '%s\\n' \"$@\" > $D/args\n"
                           << "env > $D/env\n"
                           << "echo 'helper note on stderr' >&2\n"
                           << "case $(cat $D/mode) in\n"
                           << "stream) cat $D/capture.pcap; exit $(cat $D/status) ;;\n"
                           << "none) exit $(cat $D/status) ;;\n"
                           << "endless) cat $D/header.bin; while :; do cat $D/record.bin 2>/dev/null; sleep 0.05; "
                              "done ;;\n"
                           << "esac\n";
    ASSERT_EQ(::chmod(helper_.c_str(), 0750), 0);
    // No pause after the start and at most ten seconds for the header; each helper started
    // afterwards reads these, and TearDown puts the defaults back.
    detail::SetHelperTimingsForTest({0s, 10s});
  }
  void TearDown() override {
    detail::SetHelperTimingsForTest({});
    fs::remove_all(dir_);
  }
  // The trailing newline is harmless: the script reads each file through command substitution,
  // which drops it.
  void Set(const std::string& name, const std::string& v) { std::ofstream(dir_ + "/" + name) << v << "\n"; }

  // 8388608 bytes of buffer become "-B 8" in the helper's arguments; no SYN response channel is
  // passed, and responses are captured.
  SnifferResult Start(fixtures::Factory& f, const std::string& binding = "127.0.0.1:5432", uint8_t subsampling = 0) {
    return NewTcpDumpHelper(helper_, binding, 8388608, 65535, false, 0, 0, true, subsampling, nullptr, f.Make());
  }

  std::string dir_, helper_;
};

TEST_F(HelperTest, ArgumentsEnvironmentAndStream) {
  // Credentials of every kind the helper must not see, next to one harmless option variable that
  // must reach it.
  zr::testing::ScopedEnv env({{"ZR_API_TOKEN", "tok-123"},
                              {"ZR_proxy_uri", "http://user:pw@proxy:3128"},
                              {"AWS_SECRET_ACCESS_KEY", "aws-secret"},
                              {"AWS_SESSION_TOKEN", "aws-session"},
                              {"HTTPS_PROXY", "http://user:pw@hproxy:3128"},
                              {"ALL_PROXY", "socks5://user:pw@sproxy:1080"},
                              {"ZR_HOST_ID", "42"}});
  fixtures::Factory f;
  LogLines logs(log::INFO);
  const int before = Interrupts().load();
  auto s = Start(f);
  ASSERT_TRUE(s) << s.error().Text();
  const std::vector<std::string> args = {"-i", "any", "-B", "8", "-s", "65535", "-q",
                                         "-p", "-n",  "-w", "-", "-f", kFilter};
  EXPECT_EQ(Lines(Slurp(dir_ + "/args")), args);
  const std::string childEnv = Slurp(dir_ + "/env");
  // "AWS_" and "PROXY=" check that the names are gone as well as the values.
  for (const char* secret : {"tok-123", "proxy:3128", "aws-secret", "aws-session", "AWS_", "user:pw", "PROXY="}) {
    EXPECT_EQ(childEnv.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(childEnv.find("ZR_HOST_ID=42"), std::string::npos);

  EXPECT_EQ((*s)->device, "helper");
  ASSERT_EQ((*s)->bindings.size(), 1u);
  EXPECT_EQ(TcpAddrString((*s)->bindings[0]), "127.0.0.1:5432");
  // The helper writes three packets and exits; the waiter then closes the pipe's write end, so the
  // run reaches the end of the stream.
  EXPECT_TRUE((*s)->Run(100));
  ASSERT_EQ(f.made.size(), 1u);
  const auto log = f.made[0]->Log();
  EXPECT_NE(std::find(log.begin(), log.end(), "req 'hello'"), log.end()) << ::testing::PrintToString(log);
  EXPECT_NE(std::find(log.begin(), log.end(), "resp 'world'"), log.end()) << ::testing::PrintToString(log);

  // "<nil>" is how a zero exit status is printed.
  EXPECT_TRUE(logs.Has("[INFO] zr-dump finished with exit code: <nil>"));
  // Standard error is copied by a detached task, so its line may appear after the helper's exit is
  // logged.
  EXPECT_TRUE(Eventually([&] { return logs.Has("helper note on stderr"); }));
  // The stderr bytes go out as they came, without a level tag.
  for (const auto& l : logs.Lines()) {
    if (l.find("helper note on stderr") != std::string::npos) {
      EXPECT_EQ(l, "helper note on stderr");
    }
  }
  // The helper's end asks the agent to shut down.
  EXPECT_TRUE(Eventually([&] { return Interrupts().load() > before; }));
  // Either branch of the watcher's select may fire first, the helper's end or the sniffer's exit,
  // so either log line passes.
  EXPECT_TRUE(
      Eventually([&] { return logs.Has("[INFO] zr-dump exited") || logs.Has("sniffer exited, killing helper"); }));
}

// A helper that exits without writing leaves the pipe at end of file with no header, so setup
// fails when the stream is opened, and exit status 1 is still logged.
TEST_F(HelperTest, HelperThatExitsWithoutAStream) {
  Set("mode", "none");
  Set("status", "1");
  fixtures::Factory f;
  LogLines logs(log::INFO);
  auto s = Start(f);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text().rfind("OpenOffline<\"" + helper_ + "\"> failed: ", 0), 0u) << s.error().Text();
  EXPECT_TRUE(logs.Has("[INFO] zr-dump finished with exit code: exit status 1"));
  EXPECT_TRUE(Eventually([&] { return logs.Has("[INFO] zr-dump exited"); }));
}

// The endless helper never exits by itself: once a handler has logged a packet, breaking the
// capture loop ends Run, and the watcher must kill the helper, which is then logged as "signal:
// killed".
TEST_F(HelperTest, SnifferEndKillsTheHelper) {
  Set("mode", "endless");
  fixtures::Factory f;
  LogLines logs(log::INFO);
  auto s = Start(f);
  ASSERT_TRUE(s) << s.error().Text();
  std::thread run([&] { EXPECT_TRUE((*s)->Run(100)); });
  ASSERT_TRUE(Eventually([&] {
    // The handlers' logs and the sniffer's handle are read under the sniffer lock while Run is
    // working on them in the other thread.
    platform::sync::MutexLock lk(snifferMutex());
    return !f.made.empty() && !f.made[0]->Log().empty();
  }));
  std::shared_ptr<TcpPacketGenerator> h;
  {
    platform::sync::MutexLock lk(snifferMutex());
    h = (*s)->handle;
  }
  h->BreakLoop();
  run.join();
  EXPECT_TRUE(Eventually([&] { return logs.Has("[INFO] zr-dump finished with exit code: signal: killed"); }));
  EXPECT_TRUE(logs.Has("[INFO] sniffer exited, killing helper"));
  const auto log = f.made[0]->Log();
  EXPECT_NE(std::find(log.begin(), log.end(), "req 'ping'"), log.end()) << ::testing::PrintToString(log);
}

// A missing program fails at start with the exec error; port 99999 and subsampling exponent 9 fail
// in composeBPF, before any helper starts, which the absent args file confirms.
TEST_F(HelperTest, StartAndCompositionFailures) {
  fixtures::Factory f;
  auto s =
      NewTcpDumpHelper(dir_ + "/missing", "127.0.0.1:5432", 8388608, 65535, false, 0, 0, true, 0, nullptr, f.Make());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "Pcap Helper exec \"" + dir_ + "/missing\" failed: fork/exec " + dir_ +
                                  "/missing: no such file or directory");
  s = Start(f, "10.0.0.1:99999");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "composeBPF error: any()");
  s = Start(f, "127.0.0.1:5432", 9);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "composeBPF error: subsampling exponent 9 is above 8");
  EXPECT_FALSE(fs::exists(dir_ + "/args"));  // nothing was started
}

// Integer division by 1048576 rounds down: one byte short of 8 MiB gives 7, anything below 1 MiB
// gives 0.
TEST(HelperArgs, BufferInMebibytes) {
  const struct {
    int64_t buf;
    const char* mib;
  } cases[] = {{8388608, "8"}, {8388607, "7"}, {1048576, "1"}, {1048575, "0"}, {0, "0"}};
  for (const auto& c : cases) {
    const auto a = helperArgs(c.buf, 1500, "tcp");
    // Thirteen arguments: the buffer size sits at index 3, the snapshot length at 5 and the filter
    // at 12.
    ASSERT_EQ(a.size(), 13u);
    EXPECT_EQ(a[3], c.mib) << c.buf;
    EXPECT_EQ(a[5], "1500");
    EXPECT_EQ(a[12], "tcp");
  }
}

// Kept and dropped entries are interleaved, so the expected output also shows that order is kept;
// NOEQUALS, with no '=', is taken whole as its name and passes.
TEST(HelperArgs, EnvironmentWithoutSecrets) {
  const std::vector<std::string> kept = {"PATH=/bin", "ZR_HOST_ID=1", "LANG=C", "ZR_LOG_LEVEL=6", "NOEQUALS"};
  // Names match whatever their case: ZR_api-token and ZR_Proxy_Uri map to sensitive options, while
  // ZR_API_TOKENS and MY_ZR_API_TOKEN go because they contain TOKEN.
  const std::vector<std::string> dropped = {"ZR_API_TOKEN=t",    "ZR_api-token=t",
                                            "ZR_Proxy_Uri=p",    "ZR_PROXY_URI=p",
                                            "ZR_SECRET_X=s",     "ZR_API_TOKENS=t",
                                            "MY_ZR_API_TOKEN=x", "AWS_ACCESS_KEY_ID=a",
                                            "AWS_REGION=r",      "HTTPS_PROXY=p",
                                            "https_proxy=p",     "HTTP_PROXY=p",
                                            "http_proxy=p",      "ALL_PROXY=p",
                                            "all_proxy=p",       "NO_PROXY=n",
                                            "no_proxy=n",        "SOCKS_SERVER=s",
                                            "PGPASSWORD=p",      "VAULT_TOKEN=t",
                                            "DB_PASSWD=p",       "GOOGLE_APPLICATION_CREDENTIALS=f"};
  std::vector<std::string> in;
  for (size_t i = 0; i < std::max(kept.size(), dropped.size()); ++i) {
    if (i < kept.size()) in.push_back(kept[i]);
    if (i < dropped.size()) in.push_back(dropped[i]);
  }
  EXPECT_EQ(helperEnv(in), kept);
}

// The real thing: tcpdump behind a wrapper that maps the helper's arguments onto it.
TEST_F(HelperTest, WrapperAroundTcpdump) {
  if (::geteuid() != 0 || ::access("/usr/bin/tcpdump", X_OK) != 0) GTEST_SKIP() << "needs root and tcpdump";
  fixtures::EchoServer server;
  const std::string wrapper = dir_ + "/zr-dump-tcpdump";
  // The wrapper checks the helper's fixed argument positions, then runs tcpdump with the
  // interface, buffer, snapshot length and filter. It forces the Linux cooked link type and
  // packet-buffered output (-U), so each packet reaches the pipe as soon as it is captured.
  std::ofstream(wrapper) << "#!/bin/sh\n"
                         << "echo $$ > " << dir_ << "/pid\n"
                         << "[ \"$1 $2 $3 $5 $7 $8 $9 ${10} ${11} ${12}\" = \"-i any -B -s -q -p -n -w - -f\" ] || "
                            "exit 2\n"
                         << "exec /usr/bin/tcpdump -i \"$2\" -y LINUX_SLL -U -B \"$4\" -s \"$6\" -q -p -n -w - "
                            "\"${13}\"\n";
  ASSERT_EQ(::chmod(wrapper.c_str(), 0750), 0);
  fixtures::Factory f;
  LogLines logs(log::INFO);
  auto s = NewTcpDumpHelper(wrapper, "127.0.0.1:" + std::to_string(server.port), 8388608, 65535, false, 0, 0, true, 0,
                            nullptr, f.Make());
  ASSERT_TRUE(s) << s.error().Text();
  std::thread run([&] { EXPECT_TRUE((*s)->Run(100)); });
  server.Exchange("hello", "world");
  server.Exchange("second", "answer");
  ASSERT_TRUE(Eventually([&] {
    platform::sync::MutexLock lk(snifferMutex());
    return f.made.size() == 2 && f.made[1]->Log().size() >= 3;
  }));
  // The helper's end closes the stream and so ends the capture.
  const int pid = std::stoi(Slurp(dir_ + "/pid"));
  // The wrapper wrote its own pid before exec, so this signal goes to tcpdump itself.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  run.join();
  // Only the prefix is checked, since the exit text depends on how tcpdump ends on SIGTERM.
  EXPECT_TRUE(logs.Has("[INFO] zr-dump finished with exit code: "));
  const auto first = f.made[0]->Log(), second = f.made[1]->Log();
  EXPECT_NE(std::find(first.begin(), first.end(), "req 'hello'"), first.end()) << ::testing::PrintToString(first);
  EXPECT_NE(std::find(first.begin(), first.end(), "resp 'world'"), first.end()) << ::testing::PrintToString(first);
  EXPECT_NE(std::find(second.begin(), second.end(), "req 'second'"), second.end()) << ::testing::PrintToString(second);
  EXPECT_NE(std::find(second.begin(), second.end(), "resp 'answer'"), second.end()) << ::testing::PrintToString(second);
}

}  // namespace
}  // namespace zr::agents::proto::tcp::sniffer
