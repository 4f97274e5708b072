/*
 * Tests the socket layer against real peers on this host: UDP resolution and send-to through a
 * loopback receiver, UNIX dials against a listener in its own temporary directory, and the
 * peer-uid trust check. Most UNIX tests accept the server end as a raw descriptor, so they can
 * read, write or close that end with plain system calls. The queue-full and no-progress tests rely
 * on kernel buffering: one keeps dialling a listener that never accepts, and the other writes more
 * than the buffers hold to a peer that never reads.
 */
#include "platform/net/socket.h"

#include "platform/net/testing_net.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace zr::platform::net {
namespace {

using namespace std::chrono_literals;

using testing::UdpReceiver;

// Started at once, as the tests here want it.
class UnixListener : public testing::UnixListener {
 public:
  // Listening starts in the constructor, so the path exists before any test dials it. The backlog
  // is passed through, so a test can ask for the smallest queue.
  explicit UnixListener(int backlog = 16) { Start(backlog); }
};

// Each case compares either the printed address or the whole error text. Most errors name the
// address as given, but an unknown service names network/service.
TEST(UDPTest, ResolveUDPAddr) {
  struct Case {
    std::string network, address, want, err;
  };
  const std::vector<Case> cases = {
      {"udp", "127.0.0.1:8034", "127.0.0.1:8034", ""},
      {"udp", "[::1]:53", "[::1]:53", ""},
      {"udp4", "[::1]:53", "", "address [::1]:53: no suitable address found"},
      {"udp6", "127.0.0.1:53", "", "address 127.0.0.1:53: no suitable address found"},
      {"udp", "localhost:domain", "127.0.0.1:53", ""},
      {"udp", "127.0.0.1", "", "address 127.0.0.1: missing port in address"},
      {"udp", "127.0.0.1:70000", "", "address 127.0.0.1:70000: invalid port"},
      {"udp", "127.0.0.1:nosuchservice", "", "address udp/nosuchservice: unknown port"},
  };
  for (const auto& c : cases) {
    auto r = ResolveUDPAddr(c.network, c.address);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << c.address << ": " << r.error().Text();
      EXPECT_EQ(r->String(), c.want);
    } else {
      ASSERT_FALSE(r.has_value()) << c.address;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

// Runs once per network. With "udp" the socket may be dual-stack IPv6 sending to an IPv4 receiver,
// so the mapped-address path is covered as well as plain IPv4.
TEST(UDPTest, WriteToDeliversDatagramsIncludingEmpty) {
  for (const char* network : {"udp", "udp4"}) {
    UdpReceiver rcv;
    auto dst = ResolveUDPAddr(network, rcv.Addr());
    ASSERT_TRUE(dst.has_value());
    auto conn = UDPConn::Listen(network);
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    const std::string msg = "hello";
    auto w = (*conn)->WriteTo({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}, *dst);
    ASSERT_TRUE(w.Ok()) << w.Err->Text();
    EXPECT_EQ(w.Written, 5u);
    // An empty span is still one send: Written is 0 and Ok holds.
    w = (*conn)->WriteTo({}, *dst);
    ASSERT_TRUE(w.Ok());
    EXPECT_EQ(w.Written, 0u);
    char buf[16];
    EXPECT_EQ(rcv.Recv(buf, sizeof buf), 5) << network;
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(rcv.Recv(buf, sizeof buf), 0) << "an empty datagram arrives as one";
    // On a UDPConn the second Close returns an error, unlike UnixConn::Close.
    EXPECT_TRUE((*conn)->Close().has_value());
    EXPECT_FALSE((*conn)->Close().has_value());
  }
}

TEST(UnixTest, DialWithoutListenerFails) {
  UnixListener l;
  auto r = DialUnix(l.Dir() + "/absent", 1s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "dial unix " + l.Dir() + "/absent: connect: no such file or directory");
}

// Every successful dial is kept in held, so its connection stays queued. The dial that finds the
// queue full waits 50 ms and must fail with the time-out text. If all eight succeed, the test
// fails.
TEST(UnixTest, DialTimesOutOnFullQueue) {
  UnixListener l(0);
  // Fill the queue: connections the listener never accepts.
  std::vector<std::shared_ptr<UnixConn>> held;
  Result<std::shared_ptr<UnixConn>> r;
  for (int i = 0; i < 8; i++) {
    r = DialUnix(l.Path(), 50ms);
    if (!r) break;
    held.push_back(*r);
  }
  ASSERT_FALSE(r.has_value()) << "the queue never filled";
  EXPECT_EQ(r.error().Text(), "dial unix " + l.Path() + ": i/o timeout");
}

TEST(UnixTest, ReadWriteCloseAndCredentials) {
  UnixListener l;
  auto c = DialUnix(l.Path(), 1s);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  const int peer = l.Accept();
  ASSERT_GE(peer, 0);

  // Both ends live in this process, so the credentials carry our pid and effective uid, and the
  // trust check passes on the uid.
  auto cred = (*c)->PeerCredentials();
  ASSERT_TRUE(cred.has_value());
  EXPECT_EQ(cred->Uid, geteuid());
  EXPECT_EQ(cred->Pid, getpid());
  EXPECT_TRUE(CheckTrustedPeer(**c).has_value());

  const std::string msg = "ping";
  auto w = (*c)->Write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}, 1s);
  EXPECT_TRUE(w.Ok());
  EXPECT_EQ(w.Written, 4u);
  char buf[8];
  ASSERT_EQ(read(peer, buf, sizeof buf), 4);
  ASSERT_EQ(write(peer, "pong", 4), 4);
  uint8_t in[8];
  auto n = (*c)->Read(in);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 4u);

  (*c)->Close();
  (*c)->Close();
  EXPECT_TRUE((*c)->Closed());
  EXPECT_EQ(read(peer, buf, sizeof buf), 0) << "Close gives the peer end of stream";
  // Close shuts the socket down but keeps the descriptor, so a later Read sees end of stream (0),
  // not an error.
  n = (*c)->Read(in);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
  w = (*c)->Write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()});
  EXPECT_TRUE(w.Err.has_value());
  ::close(peer);
}

TEST(UnixTest, SocketPairCarriesBytesAndEndOfStream) {
  auto pair = UnixSocketPair();
  ASSERT_TRUE(pair.has_value()) << pair.error().Text();
  auto [a, b] = *pair;
  const std::string msg = "ping";
  auto w = a->Write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()});
  EXPECT_TRUE(w.Ok());
  uint8_t in[8];
  auto n = b->Read(in);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(in), *n), "ping");
  a->Close();
  n = b->Read(in);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u) << "Close gives the other end end of stream";
}

// The server end is closed at once, so the 1 MiB write meets a gone peer. It must fail, and
// TimedOut stays false because the failure was not a stalled wait.
TEST(UnixTest, WriteToGonePeerIsAnErrorNotSigpipe) {
  UnixListener l;
  auto c = DialUnix(l.Path(), 1s);
  ASSERT_TRUE(c.has_value());
  ::close(l.Accept());
  std::vector<uint8_t> big(1 << 20, 'x');
  auto w = (*c)->Write(big, 1s);
  EXPECT_TRUE(w.Err.has_value());
  EXPECT_FALSE(w.TimedOut);
}

// The peer never reads, so once the socket buffers fill the 16 MiB write stops progressing. After
// 20 ms Write gives up and reports a partial count.
TEST(UnixTest, WriteWithoutProgressTimesOut) {
  UnixListener l;
  auto c = DialUnix(l.Path(), 1s);
  ASSERT_TRUE(c.has_value());
  const int peer = l.Accept();  // never reads
  std::vector<uint8_t> big(16 << 20, 'x');
  auto w = (*c)->Write(big, 20ms);
  EXPECT_TRUE(w.Err.has_value());
  EXPECT_TRUE(w.TimedOut);
  EXPECT_LT(w.Written, big.size());
  ::close(peer);
}

TEST(UnixTest, CheckPeerUid) {
  UnixListener l;
  const std::string path = l.Path();
  struct Case {
    uid_t uid;
    bool ok;
  };
  // A uid that is neither root, us nor the directory's owner (we own the directory).
  const uid_t other = geteuid() == 65534 ? 65533 : 65534;
  const std::vector<Case> cases = {{0, true}, {geteuid(), true}, {other, false}};
  for (const auto& c : cases) {
    auto s = CheckPeerUid(c.uid, path);
    EXPECT_EQ(s.has_value(), c.ok) << c.uid;
    if (!c.ok) {
      EXPECT_EQ(s.error().Text(), "untrusted peer uid " + std::to_string(other) + " on " + path);
    }
  }
}

// The owner of the socket's directory is trusted only when no other user could have made that
// directory or could replace it: as in a run directory open to all, where any user may make the
// metrics agent's directory first.
TEST(UnixTest, CheckPeerUidOfTheDirectorysOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make directories of another user";
  constexpr uid_t kPeer = 65534;
  // The tree is built below the build directory, because the check walks every parent directory. A
  // directory above it that other users may write would make every owner untrusted.
  std::string base = ZR_BINARY_DIR "/zr-net-XXXXXX";
  ASSERT_NE(mkdtemp(base.data()), nullptr);
  struct Cleanup {
    std::string p;
    ~Cleanup() { std::filesystem::remove_all(p); }
  } cleanup{base};
  auto mk = [](const std::string& p, mode_t mode, uid_t uid) {
    ASSERT_EQ(mkdir(p.c_str(), 0700), 0) << p;
    ASSERT_EQ(chown(p.c_str(), uid, uid), 0);
    ASSERT_EQ(chmod(p.c_str(), mode), 0);
  };
  // run is root-owned and closed to others, so the peer-owned directory inside it qualifies.
  // shared is world-writable with the sticky bit, so the same directory below it does not.
  mk(base + "/run", 0755, 0);
  mk(base + "/run/zr-pgsql-metrics_1", 0755, kPeer);
  mk(base + "/shared", 01777, 0);
  mk(base + "/shared/zr-pgsql-metrics_1", 0755, kPeer);
  if (!CheckPeerUid(kPeer, base + "/run/zr-pgsql-metrics_1/ipc")) {
    // Only a build tree below a directory others may write gets here.
    GTEST_SKIP() << ZR_BINARY_DIR << " lies below a directory other users may write";
  }
  // kPeer - 1 is not the owner. A socket directly in run has root as its owner, not the peer. The
  // shared tree fails on its writable parent.
  struct Case {
    std::string path;
    uid_t uid;
    bool ok;
  } cases[] = {
      {base + "/run/zr-pgsql-metrics_1/ipc", kPeer, true},
      {base + "/run/zr-pgsql-metrics_1/ipc", kPeer - 1, false},
      {base + "/run/ipc", kPeer, false},
      {base + "/shared/zr-pgsql-metrics_1/ipc", kPeer, false},
  };
  for (const auto& c : cases) {
    auto s = CheckPeerUid(c.uid, c.path);
    EXPECT_EQ(s.has_value(), c.ok) << c.path << " " << c.uid;
    // error() may only be read when s holds an error, so the text is not checked when a case that
    // should fail passed.
    if (!c.ok && !s) {
      EXPECT_EQ(s.error().Text(), "untrusted peer uid " + std::to_string(c.uid) + " on " + c.path);
    }
  }
}

}  // namespace
}  // namespace zr::platform::net
