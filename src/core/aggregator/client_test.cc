/*
 * Exercises every transport against real sockets. The tests check how NewClient picks a client and
 * reports address errors, and that UDP sends even empty datagrams. For a UNIX client they check
 * that it connects lazily, gives the peer end of stream on Close and Reset, redials after a broken
 * pipe, and times out on a full listen queue or on a peer that stops reading. They also check that
 * it refuses peers owned by an untrusted user with one throttled WARN line. The last test checks
 * the dummy sink's newline rule and capacity cap.
 */
#include "core/aggregator/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <vector>

#include "log/log.h"
#include "platform/net/testing_net.h"
#include "platform/panic.h"

namespace zr::core::aggregator {
namespace {

using namespace std::chrono_literals;
using platform::net::testing::ReadN;
using platform::net::testing::UnixListener;

// A view over the string's bytes without copying, so the string must outlive the returned span.
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
// Gives a printable text for both outcomes, so an unexpected success shows "<no error>" in a
// failed comparison.
std::string ErrText(const WriteResult& w) { return w.Err ? w.Err->Text() : "<no error>"; }

TEST(ClientTest, NewClientChoosesByAddress) {
  struct Case {
    std::string network, address;
    bool ok, packet;
    std::string addr;
  };
  // For failing rows, addr holds the expected error text instead of the address.
  const std::vector<Case> cases = {
      {"auto", "/run/zr/aggr.sock", true, false, "/run/zr/aggr.sock"},
      {"auto", "127.0.0.1:8034", true, true, "127.0.0.1:8034"},
      {"udp4", "127.0.0.1:8034", true, true, "127.0.0.1:8034"},
      {"udp6", "[::1]:8034", true, true, "[::1]:8034"},
      {"unix", "/x", true, false, "/x"},
      {"tcp", "STA_test_dummy", true, true, "dummy"},
      {"auto", "127.0.0.1", false, false, "address 127.0.0.1: missing port in address"},
      {"udp", "127.0.0.1:99999", false, false, "address 127.0.0.1:99999: invalid port"},
  };
  for (const auto& c : cases) {
    auto r = NewClient(c.network, c.address);
    ASSERT_EQ(r.has_value(), c.ok) << c.address;
    if (!c.ok) {
      EXPECT_EQ(r.error().Text(), c.addr);
      continue;
    }
    EXPECT_EQ((*r)->IsPacketOriented(), c.packet) << c.address;
    EXPECT_EQ((*r)->Addr(), c.addr);
    // Close must succeed even for UNIX clients that never connected.
    EXPECT_TRUE((*r)->Close().has_value());
  }
  // Asks for "tcp" with a real address, which NewClient throws on instead of returning an error.
  try {
    (void)NewClient("tcp", "127.0.0.1:1");
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.Text(), "unsupported network type: tcp");
  }
}

TEST(ClientTest, UdpSendsEmptyDatagram) {
  platform::net::testing::UdpReceiver rcv;
  auto c = NewClient("auto", rcv.Addr());
  ASSERT_TRUE(c.has_value());
  // An empty buffer still goes out as a zero-length datagram, which the receiver reads first as 0
  // bytes.
  auto w = (*c)->Write({});
  EXPECT_TRUE(w.Ok());
  w = (*c)->Write(Bytes("7 a.b 1 c"));
  EXPECT_EQ(w.Written, 9u);
  char buf[32];
  EXPECT_EQ(rcv.Recv(buf, sizeof buf), 0);
  EXPECT_EQ(rcv.Recv(buf, sizeof buf), 9);
}

TEST(ClientTest, UnixConnectsOnceListenerAppearsAndCloses) {
  UnixListener l;
  UnixClient c(l.Path());
  // The listener's path exists but nothing is listening yet, so the dial fails; that is a connect
  // error, not a timeout.
  auto w = c.Write(Bytes("abc"));
  ASSERT_TRUE(w.Err.has_value());
  EXPECT_EQ(w.Err->Text(), "UnixClient.Write: cannot connect");
  EXPECT_FALSE(w.TimedOut);
  // With no stored connection, even an empty write tries to dial.
  EXPECT_EQ(ErrText(c.Write({})), "UnixClient.Write: cannot connect");

  l.Start();
  // Written is 0 here but the buffer is empty, so the connection is kept and can be accepted
  // below.
  EXPECT_TRUE(c.Write({}).Ok()) << "an empty write proves the socket accepts connections";
  const int peer = l.Accept();
  w = c.Write(Bytes("abc"));
  EXPECT_TRUE(w.Ok());
  EXPECT_EQ(w.Written, 3u);
  EXPECT_EQ(ReadN(peer, 3), "abc");

  EXPECT_TRUE(c.Close().has_value());
  // ReadN returning "" means the peer saw end of stream.
  EXPECT_EQ(ReadN(peer, 1), "") << "Close gives the peer end of stream";
  EXPECT_EQ(c.Addr(), "<nil>");
  EXPECT_EQ(ErrText(c.Write(Bytes("x"))), "UnixClient.Write: closed");
  ::close(peer);
}

TEST(ClientTest, UnixResetGivesEofThenNewConnection) {
  UnixListener l;
  l.Start();
  UnixClient c(l.Path());
  ASSERT_TRUE(c.Write(Bytes("one")).Ok());
  const int first = l.Accept();
  EXPECT_EQ(ReadN(first, 3), "one");
  // Reset closes the stream, so the first peer reads end of file, while dst_ is kept for the next
  // dial.
  c.Reset();
  EXPECT_EQ(ReadN(first, 1), "");
  ASSERT_TRUE(c.Write(Bytes("two")).Ok());
  const int second = l.Accept();
  ASSERT_GE(second, 0);
  EXPECT_EQ(ReadN(second, 3), "two");
  ::close(first);
  ::close(second);
}

TEST(ClientTest, UnixGonePeerIsAnErrorNotSigpipeAndRedials) {
  UnixListener l;
  l.Start();
  UnixClient c(l.Path());
  ASSERT_TRUE(c.Write(Bytes("x")).Ok());
  ::close(l.Accept());
  // The first writes after the peer left may still land in the socket buffer; one fails soon.
  std::vector<uint8_t> big(256 << 10, 'b');
  WriteResult last;
  // Writes of 256 KiB fill the socket buffer quickly; the loop stops at the first failure, after
  // at most 100 writes.
  for (int i = 0; i < 100 && last.Ok(); i++) last = c.Write(big);
  ASSERT_TRUE(last.Err.has_value());
  // The failure arrives as an error text rather than a SIGPIPE that would end the test process.
  EXPECT_NE(last.Err->Text().find("broken pipe"), std::string::npos) << last.Err->Text();
  EXPECT_FALSE(last.TimedOut);
  // The next write dials again.
  ASSERT_TRUE(c.Write(Bytes("y")).Ok());
  const int again = l.Accept();
  EXPECT_EQ(ReadN(again, 1), "y");
  ::close(again);
}

TEST(ClientTest, UnixTimeOuts) {
  UnixListener l;
  l.Start(0);
  // The listener never accepts: once its queue is full a connect waits and times out.
  std::vector<std::unique_ptr<UnixClient>> held;
  WriteResult last;
  // Each client is kept in held so its pending connection keeps occupying the queue; up to 8 are
  // tried with a 20 ms timeout.
  for (int i = 0; i < 8 && last.Ok(); i++) {
    held.push_back(std::make_unique<UnixClient>(l.Path(), 20ms));
    last = held.back()->Write({});
  }
  ASSERT_TRUE(last.Err.has_value());
  EXPECT_EQ(last.Err->Text(), "UnixClient.Write: cannot connect");
  // A failed dial reports "cannot connect" even when it timed out; TimedOut marks only a stalled
  // write.
  EXPECT_FALSE(last.TimedOut) << "a connect that timed out is no stalled peer";

  // A peer that accepts and never reads: the write stops without progress.
  UnixListener slow;
  slow.Start();
  UnixClient c(slow.Path(), 20ms);
  std::vector<uint8_t> big(1 << 20, 'x');
  last = {};
  // 1 MiB writes fill the buffers of a peer that never reads; within 64 writes one makes no
  // progress for 20 ms.
  for (int i = 0; i < 64 && last.Ok(); i++) last = c.Write(big);
  ASSERT_TRUE(last.Err.has_value());
  EXPECT_EQ(last.Err->Text(), kErrTimedOut);
  EXPECT_TRUE(last.TimedOut);
  // The connection waits in the listen queue until this accept, so its buffered bytes can still be
  // read.
  const int peer = slow.Accept();
  // The timed-out connection was closed: the peer reads to its end.
  std::vector<char> sink(1 << 16);
  // read returns 0 once the client's side is closed, which shows that the timed-out write dropped
  // the connection.
  while (read(peer, sink.data(), sink.size()) > 0) {
  }
  ::close(peer);
}

// Every WARN line written meanwhile.
class WarnLines : public zr::log::Destination {
 public:
  // Collects everything the logger writes so that Count can search it.
  Result<std::size_t> Write(std::string_view b) override {
    platform::sync::MutexLock l(mu_);
    text_.append(b);
    return b.size();
  }
  int Count(std::string_view needle) {
    platform::sync::MutexLock l(mu_);
    int n = 0;
    // Searching again from p + 1 also counts overlapping occurrences.
    for (size_t p = text_.find(needle); p != std::string::npos; p = text_.find(needle, p + 1)) n++;
    return n;
  }

 private:
  platform::sync::BlockingMutex mu_;
  std::string text_ GUARDED_BY(mu_);
};

// A peer under another uid is refused unless it owns the socket's directory and no other user may
// write that directory or one above it. A refusal is a WARN line once a minute.
TEST(ClientTest, UnixRefusesUntrustedPeer) {
  // Running a child as another user and changing the owner of the socket's directory need root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  // The peer's uid and gid; the expected refusal text below spells out this number.
  const uid_t nobody = 65534;
  auto lines = std::make_shared<WarnLines>();
  // Routes log lines into lines so the WARN count can be checked; Restore puts stderr back even
  // when an assertion returns early.
  zr::log::OutputLogger().SetOutput(lines, 0);
  struct Restore {
    ~Restore() { zr::log::OutputLogger().SetOutput(std::make_shared<zr::log::StderrDestination>(), 0); }
  } restore;
  // A directory below the build tree: closed to others all the way up, unless the tree lies in a
  // shared directory.
  std::string safe = ZR_BINARY_DIR "/zr-aggr-XXXXXX";
  // mkdtemp fills in the XXXXXX in place, so safe then names the created directory.
  ASSERT_NE(mkdtemp(safe.data()), nullptr);
  struct Cleanup {
    std::string p;
    ~Cleanup() { std::filesystem::remove_all(p); }
  } cleanup{safe};
  // 0755 keeps the parent directory closed to writes by other users.
  ASSERT_EQ(chmod(safe.c_str(), 0755), 0);
  struct Case {
    std::string what;
    bool ownDir, shared, trusted;
  };
  // Each row sets who owns the socket's directory and whether it lies in a directory others may
  // write; only a peer owning a directory that is closed all the way up is trusted.
  const Case cases[] = {
      {"open directory of root's", false, true, false},
      {"the peer's directory in a shared one", true, true, false},
      {"the peer's directory in closed ones", true, false, true},
  };
  int refusals = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    UnixListener l;  // only for a directory in /tmp
    std::string dir = l.Dir();
    if (!k.shared) {
      dir = safe + "/run";
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    }
    // First opened to everyone; for ownDir the directory is then given to nobody and closed again.
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    if (k.ownDir) {
      ASSERT_EQ(chown(dir.c_str(), nobody, nobody), 0);
      ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    }
    const std::string path = dir + "/peer.sock";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      // Accepts and drains connections until killed.
      if (setresgid(nobody, nobody, nobody) != 0 || setresuid(nobody, nobody, nobody) != 0) _exit(3);
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::memcpy(sa.sun_path, path.c_str(), path.size());
      if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 4) != 0) _exit(4);
      (void)!write(ready[1], "r", 1);
      for (;;) {
        const int c = accept(fd, nullptr, nullptr);
        char b;
        // Draining each connection to its end lets the client's writes succeed.
        while (c >= 0 && read(c, &b, 1) > 0) {
        }
        if (c >= 0) close(c);
      }
    }
    struct Reap {
      pid_t pid;
      ~Reap() {
        // The child never leaves its loop, so it is killed and reaped when the case ends,
        // including after a failed assertion.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    } reap{pid};
    ::close(ready[1]);
    char b;
    // The parent has closed its write end, so if the child exits before signalling, read returns 0
    // and the case fails instead of hanging.
    ASSERT_EQ(read(ready[0], &b, 1), 1);
    ::close(ready[0]);
    // A trusted row can pass only if the check itself trusts the path; otherwise the build tree
    // sits below a directory others can write, and the row is skipped.
    if (k.trusted && !platform::net::CheckPeerUid(nobody, path)) {
      GTEST_SKIP() << ZR_BINARY_DIR << " lies below a directory other users may write";
    }
    UnixClient c(path);
    // Two writes per case: an untrusted peer is never stored, so the second write dials and is
    // refused again.
    for (int i = 0; i < 2; i++) {
      auto w = c.Write(Bytes("x"));
      if (k.trusted) {
        EXPECT_TRUE(w.Ok()) << w.Err->Text();
      } else {
        refusals++;
        ASSERT_TRUE(w.Err.has_value());
        EXPECT_EQ(w.Err->Text(), "untrusted peer uid 65534 on " + path);
      }
    }
    c.Close();
  }
  // Two untrusted rows times two writes each.
  EXPECT_EQ(refusals, 4);
  // The four refusals within a minute produce a single WARN line through the shared throttle.
  EXPECT_EQ(lines->Count("] error dialing aggregator: untrusted peer uid 65534 on "), 1);
}

TEST(ClientTest, DummySink) {
  auto c = NewClient("auto", std::string(kDummyAddress));
  ASSERT_TRUE(c.has_value());
  (*c)->Write(Bytes("a"));
  (*c)->Write(Bytes("b\n"));
  (*c)->Write({});
  EXPECT_EQ((*c)->Write(Bytes("c")).Written, 1u);
  // An empty write adds nothing, "a" and "c" each gain a newline, and "b\n" keeps its own.
  EXPECT_EQ(DummyBuffer(), "a\nb\nc\n");
  // A new client for the address empties it; it never holds more than its capacity.
  c = NewClient("udp", std::string(kDummyAddress));
  EXPECT_EQ(DummyBuffer(), "");
  const std::string chunk(1000, 'x');
  // Each 1000-byte chunk takes 1001 bytes with its newline; 1047 chunks make 1,048,047 bytes, and
  // the next would pass 1,048,576, so it and every later chunk are dropped while Written stays
  // 1000.
  for (int i = 0; i < 2000; i++) EXPECT_EQ((*c)->Write(Bytes(chunk)).Written, chunk.size());
  EXPECT_LE(DummyBuffer().size(), kDummyCapacity);
  // 1,048,047 lies above the bound 1,048,576 − 2000 = 1,046,576.
  EXPECT_GT(DummyBuffer().size(), kDummyCapacity - 2 * chunk.size());
}

}  // namespace
}  // namespace zr::core::aggregator
