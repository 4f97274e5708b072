#include "core/aggregator/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <vector>

#include "platform/net/testing_net.h"
#include "platform/panic.h"

namespace zr::core::aggregator {
namespace {

using namespace std::chrono_literals;
using platform::net::testing::ReadN;
using platform::net::testing::UnixListener;

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string ErrText(const WriteResult& w) { return w.Err ? w.Err->Text() : "<no error>"; }

TEST(ClientTest, NewClientChoosesByAddress) {
  struct Case {
    std::string network, address;
    bool ok, packet;
    std::string addr;
  };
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
    EXPECT_TRUE((*r)->Close().has_value());
  }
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
  auto w = c.Write(Bytes("abc"));
  ASSERT_TRUE(w.Err.has_value());
  EXPECT_EQ(w.Err->Text(), "UnixClient.Write: cannot connect");
  EXPECT_FALSE(w.TimedOut);
  EXPECT_EQ(ErrText(c.Write({})), "UnixClient.Write: cannot connect");

  l.Start();
  EXPECT_TRUE(c.Write({}).Ok()) << "an empty write proves the socket accepts connections";
  const int peer = l.Accept();
  w = c.Write(Bytes("abc"));
  EXPECT_TRUE(w.Ok());
  EXPECT_EQ(w.Written, 3u);
  EXPECT_EQ(ReadN(peer, 3), "abc");

  EXPECT_TRUE(c.Close().has_value());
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
  for (int i = 0; i < 100 && last.Ok(); i++) last = c.Write(big);
  ASSERT_TRUE(last.Err.has_value());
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
  for (int i = 0; i < 8 && last.Ok(); i++) {
    held.push_back(std::make_unique<UnixClient>(l.Path(), 20ms));
    last = held.back()->Write({});
  }
  ASSERT_TRUE(last.Err.has_value());
  EXPECT_EQ(last.Err->Text(), "UnixClient.Write: cannot connect");
  EXPECT_FALSE(last.TimedOut) << "a connect that timed out is no stalled peer";

  // A peer that accepts and never reads: the write stops without progress.
  UnixListener slow;
  slow.Start();
  UnixClient c(slow.Path(), 20ms);
  std::vector<uint8_t> big(1 << 20, 'x');
  last = {};
  for (int i = 0; i < 64 && last.Ok(); i++) last = c.Write(big);
  ASSERT_TRUE(last.Err.has_value());
  EXPECT_EQ(last.Err->Text(), kErrTimedOut);
  EXPECT_TRUE(last.TimedOut);
  const int peer = slow.Accept();
  // The timed-out connection was closed: the peer reads to its end.
  std::vector<char> sink(1 << 16);
  while (read(peer, sink.data(), sink.size()) > 0) {
  }
  ::close(peer);
}

// A peer under another uid is refused unless it owns the socket's directory.
TEST(ClientTest, UnixRefusesUntrustedPeer) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  const uid_t nobody = 65534;
  for (const bool ownDir : {false, true}) {
    UnixListener l;
    ASSERT_EQ(chmod(l.Dir().c_str(), 0777), 0);
    if (ownDir) {
      ASSERT_EQ(chown(l.Dir().c_str(), nobody, nobody), 0);
    }
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      if (setresgid(nobody, nobody, nobody) != 0 || setresuid(nobody, nobody, nobody) != 0) _exit(3);
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::memcpy(sa.sun_path, l.Path().c_str(), l.Path().size());
      if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 4) != 0) _exit(4);
      (void)!write(ready[1], "r", 1);
      const int c = accept(fd, nullptr, nullptr);
      char b;
      while (read(c, &b, 1) > 0) {
      }
      _exit(0);
    }
    ::close(ready[1]);
    char b;
    ASSERT_EQ(read(ready[0], &b, 1), 1);
    ::close(ready[0]);
    UnixClient c(l.Path());
    auto w = c.Write(Bytes("x"));
    if (ownDir) {
      EXPECT_TRUE(w.Ok()) << w.Err->Text();
    } else {
      ASSERT_TRUE(w.Err.has_value());
      EXPECT_EQ(w.Err->Text(), "untrusted peer uid 65534 on " + l.Path());
    }
    c.Close();
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

TEST(ClientTest, DummySink) {
  auto c = NewClient("auto", std::string(kDummyAddress));
  ASSERT_TRUE(c.has_value());
  (*c)->Write(Bytes("a"));
  (*c)->Write(Bytes("b\n"));
  (*c)->Write({});
  EXPECT_EQ((*c)->Write(Bytes("c")).Written, 1u);
  EXPECT_EQ(DummyBuffer(), "a\nb\nc\n");
  // A new client for the address empties it; it never holds more than its capacity.
  c = NewClient("udp", std::string(kDummyAddress));
  EXPECT_EQ(DummyBuffer(), "");
  const std::string chunk(1000, 'x');
  for (int i = 0; i < 2000; i++) EXPECT_EQ((*c)->Write(Bytes(chunk)).Written, chunk.size());
  EXPECT_LE(DummyBuffer().size(), kDummyCapacity);
  EXPECT_GT(DummyBuffer().size(), kDummyCapacity - 2 * chunk.size());
}

}  // namespace
}  // namespace zr::core::aggregator
