// The link's loop: dialing, workers per connection, restarts, the end of the link, and its mends
// (a worker panic caught, a pause after a short connection), on real UNIX sockets.
#include "agents/common/link.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "platform/panic.h"
#include "platform/sync/annotations.h"
#include "platform/sync/lock.h"
#include "testing/log_sink.h"
#include "testing/temp_dir.h"

namespace zr::agents::common {
namespace {

namespace chan = platform::chan;
namespace clk = platform::clock;
namespace sync = platform::sync;

using ::zr::testing::TempDir;

// A UNIX listener that accepts on its own thread; each accepted connection is kept (or closed at
// once when closeAtOnce) and counted.
class Listener {
 public:
  Listener(const std::string& path, bool closeAtOnce) : closeAtOnce_(closeAtOnce) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) std::abort();
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        sync::MutexLock l(mu_);
        accepted_++;
        cv_.notify_all();
        if (closeAtOnce_)
          ::close(c);
        else
          conns_.push_back(c);
      }
    });
  }
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    CloseAll();
  }
  // A dial completes once the connection is queued, before this thread takes it: waits (60 s at
  // most) for n accepted connections and returns the count then.
  int WaitAccepted(int n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    sync::UniqueLock l(mu_);
    while (accepted_ < n && cv_.wait_until(l, until) == std::cv_status::no_timeout) {
    }
    return accepted_;
  }
  // Closes the peer side of every connection so far.
  void CloseAll() {
    sync::MutexLock l(mu_);
    for (int c : conns_) ::close(c);
    conns_.clear();
  }

 private:
  int fd_;
  bool closeAtOnce_;
  std::thread thread_;
  sync::BlockingMutex mu_;
  sync::CondVar cv_;
  int accepted_ GUARDED_BY(mu_) = 0;
  std::vector<int> conns_ GUARDED_BY(mu_);
};

// Check-in statuses in order, and a way to wait for one.
class Statuses {
 public:
  void Add(const std::string& s) {
    sync::MutexLock l(mu_);
    list_.push_back(s);
    cv_.notify_all();
  }
  void WaitCount(const std::string& s, int n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    sync::UniqueLock l(mu_);
    while (std::count(list_.begin(), list_.end(), s) < n) {
      if (cv_.wait_until(l, until) == std::cv_status::timeout) {
        ASSERT_GE(std::count(list_.begin(), list_.end(), s), n) << "waiting for " << n << " x " << s;
      }
    }
  }
  std::vector<std::string> List() {
    sync::MutexLock l(mu_);
    return list_;
  }

 private:
  sync::BlockingMutex mu_;
  sync::CondVar cv_;
  std::vector<std::string> list_ GUARDED_BY(mu_);
};

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lines_ = std::make_shared<zr::testing::LogSink>();
    log::OutputLogger().SetOutput(lines_, 0);
    sock_ = dir_.Path() + "/ipc";
    opts_.Update = [this](const std::string&, const std::string& s) { statuses_.Add(s); };
  }
  void TearDown() override { log::OutputLogger().SetOutput(std::make_shared<log::StderrDestination>(), 0); }

  // Waits for the link's end (a guard against hanging, not a timing check).
  static bool Ended(const LinkChannels& ch) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      ch.ExitCompleted.Wait();
      done = true;
    });
    for (int i = 0; i < 6000 && !done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!done) {
      t.detach();
      return false;
    }
    t.join();
    return true;
  }

  TempDir dir_;
  std::string sock_;
  std::shared_ptr<zr::testing::LogSink> lines_;
  Statuses statuses_;
  LinkOptions opts_;
};

// Returns when the connection is closed under it, like a reader of the peer's records.
CommFuncExitcode ReadUntilClosed(Conn c, chan::Signal) {
  uint8_t b[64];
  while (true) {
    auto r = c->Read(b);
    if (!r || *r == 0) return CommFuncRestart;
  }
}

// Returns when the connection is torn down, like a writer waiting for its input.
CommFuncExitcode WaitForRestart(Conn, chan::Signal restart) {
  restart.Wait();
  return CommFuncRestart;
}

TEST_F(LinkTest, NoFunctionsStartsNothing) {
  int runs = 0;
  LinkChannels ch = ConnectAgents(
      sock_, "link", true, [&](std::function<void()>) { runs++; }, {}, opts_);
  EXPECT_TRUE(ch.ExitCompleted.IsClosed());
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(statuses_.List().empty());
}

TEST_F(LinkTest, AbsentPeerIsDialledEvery250msWithOneWarningPer240Failures) {
  clk::FakeClock clock;
  opts_.Clock = &clock;
  std::atomic<int> dials{0};
  opts_.Dial = [&](const std::string& path) -> Result<Conn> {
    dials++;
    return Err("dial unix " + path + ": connect: no such file or directory");
  };
  LinkChannels ch = ConnectAgents(sock_, "link", true, nullptr, {ReadUntilClosed}, opts_);
  for (int i = 0; i < 480; i++) {
    clock.BlockUntilWaiters(1);
    EXPECT_EQ(dials, i + 1);
    clock.Advance(std::chrono::milliseconds(249));
    EXPECT_EQ(dials, i + 1);  // not before the 250 ms are up
    clock.Advance(std::chrono::milliseconds(1));
  }
  clock.BlockUntilWaiters(1);
  EXPECT_EQ(dials, 481);
  EXPECT_EQ(lines_->Count("error dialing connection: dial unix " + sock_), 2);
  // Closing the request while the loop sleeps: no further dial.
  ch.ExitRequest.Close();
  ASSERT_TRUE(Ended(ch));
  EXPECT_EQ(dials, 481);
  auto list = statuses_.List();
  ASSERT_GE(list.size(), 3u);
  EXPECT_EQ(list.front(), "Started");
  EXPECT_EQ(list[list.size() - 2], "Error");
  EXPECT_EQ(list.back(), "Exited");
}

// A peer of another user in a directory it made inside a directory open to all (as a run directory
// may be): refused, told at once and then once a minute, and dialled on as if absent.
TEST_F(LinkTest, UntrustedPeerIsRefusedWithOneWarningAMinute) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::chown(dir_.Path().c_str(), kNobody, kNobody), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Accepts and closes until killed.
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock_.c_str());
    // Room for every dial of the test, so that none fails for a full queue while this lags.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1024) != 0) ::_exit(4);
    (void)!::write(ready[1], "r", 1);
    for (;;) {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c >= 0) ::close(c);
    }
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  ::close(ready[1]);
  char b;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ::close(ready[0]);

  clk::FakeClock clock;
  opts_.Clock = &clock;
  std::atomic<int> ran{0};
  LinkChannels ch = ConnectAgents(sock_, "link", true, nullptr, {[&](Conn, chan::Signal) {
                                    ran++;
                                    return CommFuncExit;
                                  }},
                                  opts_);
  ASSERT_NO_FATAL_FAILURE(statuses_.WaitCount("Error", 1));
  // Two minutes of redials.
  for (int i = 0; i < 480; i++) {
    clock.BlockUntilWaiters(1);
    clock.Advance(kLinkRedialDelay);
  }
  // Parked again: the last dial and its line are done.
  clock.BlockUntilWaiters(1);
  ASSERT_NO_FATAL_FAILURE(statuses_.WaitCount("Error", 481));
  EXPECT_EQ(lines_->Count("error dialing connection: untrusted peer uid 65534 on " + sock_), 3) << lines_->Text();
  EXPECT_EQ(ran, 0);
  ch.ExitRequest.Close();
  ASSERT_TRUE(Ended(ch));
}

TEST_F(LinkTest, ExitWhileConnectedEndsBothFunctions) {
  Listener peer(sock_, false);
  LinkChannels ch = ConnectAgents(sock_, "link", true, nullptr, {ReadUntilClosed, WaitForRestart}, opts_);
  statuses_.WaitCount("OK", 1);
  ch.ExitRequest.Close();
  ASSERT_TRUE(Ended(ch));
  EXPECT_EQ(peer.WaitAccepted(1), 1);
  EXPECT_EQ(statuses_.List(), (std::vector<std::string>{"Started", "OK", "Exited"}));
}

TEST_F(LinkTest, DoneFunctionIsDroppedAndTheRestGoOn) {
  Listener peer(sock_, false);
  std::atomic<int> once{0}, reader{0};
  CommFunc done = [&](Conn, chan::Signal) -> CommFuncExitcode {
    once++;
    return CommFuncDone;
  };
  CommFunc read = [&](Conn c, chan::Signal s) {
    reader++;
    return ReadUntilClosed(c, s);
  };
  LinkChannels ch = ConnectAgents(sock_, "link", true, nullptr, {done, read}, opts_);
  statuses_.WaitCount("OK", 1);
  // The peer closes: the reader asks for a restart and the next connection runs only the reader.
  peer.WaitAccepted(1);
  peer.CloseAll();
  statuses_.WaitCount("OK", 2);
  while (reader < 2) std::this_thread::yield();
  ch.ExitRequest.Close();
  ASSERT_TRUE(Ended(ch));
  EXPECT_EQ(once, 1);
  EXPECT_EQ(reader, 2);
}

TEST_F(LinkTest, ResultsOtherThanRestartAndDoneEndTheLink) {
  for (CommFuncExitcode code : {CommFuncExit, CommFuncExitcode{7}}) {
    SCOPED_TRACE(static_cast<int>(code));
    Listener peer(sock_, false);
    CommFunc f = [code](Conn, chan::Signal) { return code; };
    LinkChannels ch = ConnectAgents(sock_, "link", true, nullptr, {f, WaitForRestart}, opts_);
    ASSERT_TRUE(Ended(ch));  // without an exit request
    EXPECT_EQ(peer.WaitAccepted(1), 1);
    std::filesystem::remove(sock_);
  }
}

TEST_F(LinkTest, EveryFunctionDoneEndsTheLink) {
  Listener peer(sock_, false);
  CommFunc done = [](Conn, chan::Signal) { return CommFuncDone; };
  LinkChannels ch = ConnectAgents(sock_, "link", true, nullptr, {done, done}, opts_);
  ASSERT_TRUE(Ended(ch));
  EXPECT_EQ(peer.WaitAccepted(1), 1);
}

TEST_F(LinkTest, ShortConnectionsArePacedAndWorkerSetsNeverOverlap) {
  clk::FakeClock clock;
  opts_.Clock = &clock;
  Listener peer(sock_, true);  // accepts and closes
  std::atomic<int> active{0}, most{0}, calls{0};
  CommFunc f = [&](Conn c, chan::Signal s) {
    int now = ++active;
    int m = most;
    while (now > m && !most.compare_exchange_weak(m, now)) {
    }
    calls++;
    CommFuncExitcode r = ReadUntilClosed(c, s);
    active--;
    return r;
  };
  LinkChannels ch = ConnectAgents(sock_, "link", true, nullptr, {f, f}, opts_);
  for (int i = 1; i <= 20; i++) {
    // Parked after connection i: no dial until 250 ms have passed on the clock.
    clock.BlockUntilWaiters(1);
    EXPECT_EQ(peer.WaitAccepted(i), i);
    clock.Advance(std::chrono::milliseconds(250));
  }
  ch.ExitRequest.Close();
  ASSERT_TRUE(Ended(ch));
  EXPECT_LE(most, 2);
  EXPECT_GE(calls, 40);
}

TEST_F(LinkTest, LongConnectionRedialsAtOnce) {
  clk::FakeClock clock;
  opts_.Clock = &clock;
  Listener peer(sock_, false);
  std::atomic<int> entered{0};
  CommFunc f = [&](Conn c, chan::Signal s) {
    entered++;  // the connection's start is on record before its workers run
    return ReadUntilClosed(c, s);
  };
  LinkChannels ch = ConnectAgents(sock_, "link", true, nullptr, {f}, opts_);
  while (entered < 1) std::this_thread::yield();
  clock.Advance(std::chrono::seconds(1));
  peer.WaitAccepted(1);
  peer.CloseAll();
  while (entered < 2) std::this_thread::yield();  // no clock step needed
  ch.ExitRequest.Close();
  ASSERT_TRUE(Ended(ch));
}

TEST_F(LinkTest, WorkerPanicIsLoggedAndRestartsTheConnection) {
  Listener peer(sock_, false);
  std::atomic<int> calls{0};
  CommFunc f = [&](Conn c, chan::Signal s) -> CommFuncExitcode {
    if (++calls == 1) throw Panic("boom");
    return ReadUntilClosed(c, s);
  };
  LinkChannels ch = ConnectAgents(sock_, "link", true, nullptr, {f}, opts_);
  statuses_.WaitCount("OK", 2);
  EXPECT_EQ(lines_->Count("panic in link worker: boom"), 1);
  ch.ExitRequest.Close();
  ASSERT_TRUE(Ended(ch));
}

TEST_F(LinkTest, BodyPanicRunsTheBodyAgainAndEndsOnce) {
  Listener peer(sock_, false);
  std::atomic<int> oks{0};
  opts_.Update = [&](const std::string&, const std::string& s) {
    if (s == "OK" && ++oks == 1) throw Panic("check-in failed");
    statuses_.Add(s);
  };
  LinkChannels ch = ConnectAgents(sock_, "link", true, nullptr, {ReadUntilClosed}, opts_);
  statuses_.WaitCount("OK", 1);  // the second run's
  EXPECT_FALSE(ch.ExitCompleted.IsClosed());
  EXPECT_EQ(statuses_.List(), (std::vector<std::string>{"Started", "Exited", "Started", "OK"}));
  ch.ExitRequest.Close();
  ASSERT_TRUE(Ended(ch));
}

TEST_F(LinkTest, EmptyCheckinNameRecordsNothing) {
  Listener peer(sock_, false);
  LinkChannels ch = ConnectAgents(sock_, "", true, nullptr, {ReadUntilClosed}, opts_);
  peer.WaitAccepted(1);
  ch.ExitRequest.Close();
  ASSERT_TRUE(Ended(ch));
  EXPECT_TRUE(statuses_.List().empty());
}

}  // namespace
}  // namespace zr::agents::common
