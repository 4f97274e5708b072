/*
 * Tests syslog delivery through the log package's UseSyslogSocket against a datagram socket the
 * test binds in a temporary directory. Each sent message is read back without blocking. LogTest's
 * fake clock, at 05:06:07 UTC, makes the header predictable. The cases check the message format,
 * the stamp's padding and time zone, redialing after the service rebinds, and that a failed dial
 * leaves the previous output in place.
 */
#include "log/syslog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "log/testing_log.h"

namespace zr::log {
namespace {

// A syslog service of the test's own: a datagram socket bound in a temporary directory.
class SyslogService {
 public:
  // Binding in the constructor means the socket exists as soon as the fixture member is built. A
  // failed bind aborts, because the constructor has no way to report it.
  explicit SyslogService(std::string path) : path_(std::move(path)) { Bind(); }
  ~SyslogService() { Close(); }

  void Bind() {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies the NUL as well as the characters.
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
  }
  // The next datagram, or "" when none is waiting.
  std::string Next() {
    std::string buf(65536, '\0');
    // MSG_DONTWAIT returns at once; an empty queue gives -1, which is reported as "".
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    return n < 0 ? std::string() : buf.substr(0, static_cast<size_t>(n));
  }

 private:
  std::string path_;
  int fd_ = -1;
};

class SyslogTest : public LogTest {
 protected:
  // Priority 6 and a space-padded day, from the fake clock's 2021-03-04 05:06:07.
  std::string Head() const { return "<6>Mar  4 05:06:07 agent_42[" + std::to_string(::getpid()) + "]: "; }
  std::string Pid() const { return "pid[" + std::to_string(::getpid()) + "] "; }

  TempDir dir_;
  // Members are initialized in declaration order, so dir_ exists before path_ uses it and path_
  // before service_ binds it.
  std::string path_ = dir_.Path() + "/log.sock";
  SyslogService service_{path_};
};

TEST_F(SyslogTest, EveryLineIsOneMessageWithPriorityTagAndNoDate) {
  ASSERT_TRUE(UseSyslogSocket(path_, "agent_42").has_value());
  Printf("hello %d", 5);
  EXPECT_EQ(service_.Next(), Head() + "[INFO] " + Pid() + "hello 5\n");
  Warnln("two\nlines");
  EXPECT_EQ(service_.Next(), Head() + "[WARN] " + Pid() + "two\nlines\n");
  OutputLogger().Printf("sent %d", 9);
  EXPECT_EQ(service_.Next(), Head() + "sent 9\n");
  SetLevel(SOURCE);
  // Captures the line of the Debugf below, which SOURCE level prints as file:line.
  const int line = __LINE__ + 1;
  Debugf("src");
  EXPECT_EQ(service_.Next(), Head() + "syslog_test.cc:" + std::to_string(line) + ": [DEBUG] " + Pid() + "src\n");
  SetLevel(WARN);
  Warn("w");
  EXPECT_EQ(service_.Next(), Head() + "[WARN] w\n");
  // No further datagram is waiting, and the recording sink saw nothing, because syslog replaced it
  // as the output.
  EXPECT_EQ(service_.Next(), "");
  EXPECT_TRUE(sink_->Writes().empty());
}

TEST_F(SyslogTest, StampPadsTheDayAndUsesLocalTime) {
  ASSERT_TRUE(UseSyslogSocket(path_, "t").has_value());
  // 23:00:09 UTC on Dec 25. The POSIX zone "UTC-2" is two hours east of UTC, so the next stamp
  // reads 01:00:09 on Dec 26.
  clock_.Set(platform::clock::Time(std::chrono::sys_days(std::chrono::year(2021) / 12 / 25).time_since_epoch() +
                                   std::chrono::hours(23) + std::chrono::seconds(9)));
  OutputLogger().Print("a");
  EXPECT_THAT(service_.Next(), ::testing::StartsWith("<6>Dec 25 23:00:09 t["));
  ::setenv("TZ", "UTC-2", 1);
  ::tzset();
  OutputLogger().Print("b");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_THAT(service_.Next(), ::testing::StartsWith("<6>Dec 26 01:00:09 t["));
}

TEST_F(SyslogTest, ReconnectsAfterTheServiceRestarts) {
  ASSERT_TRUE(UseSyslogSocket(path_, "agent_42").has_value());
  Print("before");
  EXPECT_THAT(service_.Next(), ::testing::EndsWith("before\n"));
  // Rebinding at the same path leaves the writer's socket connected to an endpoint that is gone.
  // Its next send fails, and Write dials again.
  service_.Close();
  service_.Bind();
  Print("after");
  EXPECT_THAT(service_.Next(), ::testing::EndsWith("after\n"));
}

TEST_F(SyslogTest, NoServiceLeavesTheLineWriterAsItWas) {
  service_.Close();
  // The only path has no listener, so the error is that path's dial error.
  Status st = UseSyslogSocket(path_, "agent_42");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "dial unixgram " + path_ + ": no such file or directory");
  Print("kept");
  ASSERT_EQ(sink_->Writes().size(), 1u);
  // After the failed dial, a line still reaches the sink, and the flags stay date and time.
  EXPECT_EQ(OutputLogger().Flags(), LineWriter::kDate | LineWriter::kTime);

  // The directory plus 120 characters cannot fit in sun_path, so the dial fails before any socket
  // is created.
  const std::string longPath = dir_.Path() + "/" + std::string(120, 's');
  EXPECT_FALSE(UseSyslogSocket(longPath, "t").has_value());
}

}  // namespace
}  // namespace zr::log
