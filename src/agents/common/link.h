#pragma once
// The link to another agent on the same host over a UNIX stream socket: it dials until the peer is
// there, runs a fixed set of communication functions on every connection (each on a task of its
// own), dials again when one asks for a restart, drops those that are done, and stops when the
// owner asks or a function asks for the end of the link. Progress goes to check-in under a name.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agents/common/common.h"
#include "api-client/records.h"
#include "platform/chan/chan.h"
#include "platform/clock/clock.h"
#include "platform/error.h"
#include "platform/gob/gob.h"
#include "platform/net/socket.h"

namespace zr::agents::common {

using CommFuncExitcode = uint8_t;
inline constexpr CommFuncExitcode CommFuncRestart = 0;  // close this connection and connect again
inline constexpr CommFuncExitcode CommFuncDone = 1;     // this function is finished
inline constexpr CommFuncExitcode CommFuncExit = 2;     // close the connection and end the link (any other value too)

using Conn = std::shared_ptr<platform::net::UnixConn>;
// A function run on each connection. restart is closed when the connection is torn down.
using CommFunc = std::function<CommFuncExitcode(Conn conn, platform::chan::Signal restart)>;
// Runs the link body (on a task of its own); a body that throws may be run again.
using LinkRunner = std::function<void(std::function<void()> body)>;

// A signal several places may close: the first close closes Ch, later ones only count.
struct multicloseChanType {
  explicit multicloseChanType(std::string name) : Name(std::move(name)) {}
  void Close() {
    if (exiting.fetch_add(1, std::memory_order_acq_rel) == 0) Ch.Close();
  }
  bool IsClosed() const { return exiting.load(std::memory_order_acquire) != 0; }

  platform::chan::Signal Ch;
  std::atomic<uint32_t> exiting{0};
  std::string Name;
};

// What the owner keeps: it closes ExitRequest to stop the link; the link closes ExitCompleted once
// it has stopped and every worker has returned.
struct LinkChannels {
  platform::chan::Signal ExitRequest;
  platform::chan::Signal ExitCompleted;
};

// Seams for tests; the defaults are the real ones.
struct LinkOptions {
  platform::clock::Clock* Clock = nullptr;  // the system's when null
  // Dials the socket and checks the peer; the default is DialUnix (2 s) then CheckTrustedPeer.
  std::function<Result<Conn>(const std::string& path)> Dial;
  // Records a check-in status; the default is checkin::Update(name, status, "").
  std::function<void(const std::string& name, const std::string& status)> Update;
};

inline constexpr auto kLinkRedialDelay = std::chrono::milliseconds(250);
// A connection shorter than this is followed by kLinkRedialDelay before the next dial.
inline constexpr auto kLinkShortConnection = std::chrono::seconds(1);
inline constexpr auto kLinkDialTimeout = std::chrono::seconds(2);
// One WARN line per this many failed dials.
inline constexpr uint64_t kLinkWarnEvery = 240;
// A peer that is not trusted is refused with a WARN line at most this often.
inline constexpr auto kLinkRefusalWarnEvery = std::chrono::minutes(1);

// Starts the link to the socket at path (dialing; active false is not provided and dials too).
// With no functions ExitCompleted is closed at once and nothing starts. A null runner runs the
// body on a task of its own under the restart-on-panic runner.
LinkChannels ConnectAgents(const std::string& path, const std::string& checkinName, bool active, LinkRunner runner,
                           std::vector<CommFunc> funcs, LinkOptions opts = {});

// One per connection: writes QuerySample records, definitions first.
class QuerySampleWriter {
 public:
  explicit QuerySampleWriter(Conn conn) : conn_(std::move(conn)) {}
  Status Write(const api_client::QuerySample& s);

 private:
  Conn conn_;
  platform::gob::Encoder enc_;
  std::string buf_;
};

// One per connection: reads MetricAgentData records. The first error ends the connection's stream.
class MetricAgentDataReader {
 public:
  explicit MetricAgentDataReader(Conn conn);
  Status Read(MetricAgentData& d);

 private:
  Conn conn_;
  platform::gob::Decoder dec_;
};

}  // namespace zr::agents::common
