#pragma once
// Client of the local syslog service: one datagram per message on its UNIX socket, in the local
// BSD form "<PRI>Mmm dd hh:mm:ss TAG[PID]: MESSAGE\n" that rsyslog, syslog-ng and journald accept.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/destination.h"
#include "platform/clock/clock.h"
#include "platform/error.h"
#include "platform/sync/lock.h"

namespace zr::log {

// Socket paths of the local syslog service, tried in order.
const std::vector<std::string>& DefaultSyslogPaths();

class SyslogWriter : public Destination {
 public:
  // Connects to the first of paths that accepts a datagram socket. Every message goes out with
  // priority and tag; the time stamp comes from clock.
  static Result<std::shared_ptr<SyslogWriter>> Dial(int priority, std::string tag, std::vector<std::string> paths,
                                                    platform::clock::Clock& clock);
  ~SyslogWriter() override;

  // Sends bytes as one message; a lost connection (the service restarted) is made again once.
  Result<std::size_t> Write(std::string_view bytes) override;

 private:
  SyslogWriter(int priority, std::string tag, std::vector<std::string> paths, platform::clock::Clock& clock);
  Status connect() REQUIRES(mu_);
  Status send(std::string_view message) REQUIRES(mu_);

  const int priority_;
  const std::string tag_;
  const std::vector<std::string> paths_;
  platform::clock::Clock& clock_;
  platform::sync::BlockingMutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
};

}  // namespace zr::log
