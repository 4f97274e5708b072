/*
 * Routes SIGHUP, SIGINT and SIGTERM through a self-pipe. OnSignal writes the signal number as one
 * byte to the pipe, a detached relay task reads the bytes and passes them with TrySend to a
 * one-slot channel, and HandleStandardSignals drains that channel on the calling task.
 * InstallLocked, run under mu, builds the pipe, channel, relay and dispositions once, so Install
 * and HandleStandardSignals may come in either order. SelfInterrupt puts SIGINT straight into the
 * channel, bypassing the pipe, and refuses until the channel exists.
 */
#include "core/signals/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/chan/chan.h"
#include "platform/exec/exec.h"
#include "platform/panic.h"
#include "platform/sync/lock.h"
#include "platform/task/task.h"

namespace zr::core::signals {

namespace {

constexpr int kWatched[] = {SIGHUP, SIGINT, SIGTERM};

platform::sync::BlockingMutex mu;
std::shared_ptr<platform::chan::Chan<Signal>> channel GUARDED_BY(mu);  // made once
bool handling GUARDED_BY(mu) = false;                                  // HandleStandardSignals runs

// The signal handler only writes the number to this pipe; a relay task moves it to the channel.
int wakeFds[2] = {-1, -1};

// Runs in signal context, so it only calls write. It restores errno so that the interrupted code
// never sees a value left behind by this write.
void OnSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(wakeFds[1], &b, 1);
  errno = saved;
}

void Relay(std::shared_ptr<platform::chan::Chan<Signal>> ch) {
  for (;;) {
    unsigned char b;
    const ssize_t n = ::read(wakeFds[0], &b, 1);
    if (n == 1) {
      ch->TrySend(Signal{b});
    } else if (n < 0 && errno != EINTR) {
      // EINTR retries the read. Any other read error ends the relay, and from then on signals no
      // longer reach the channel.
      return;
    }
  }
}

// The channel, the relay and the three dispositions, once.
std::shared_ptr<platform::chan::Chan<Signal>> InstallLocked() REQUIRES(mu) {
  if (channel) return channel;
  // O_NONBLOCK means a handler writing to a full pipe fails at once and loses that byte, instead
  // of hanging inside the signal. O_CLOEXEC keeps both ends out of executed children.
  if (::pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) throw Panic("HandleStandardSignals: cannot make its pipe");
  // The relay blocks on reads; only the handler's writes must never block.
  ::fcntl(wakeFds[0], F_SETFL, ::fcntl(wakeFds[0], F_GETFL) & ~O_NONBLOCK);
  channel = platform::chan::Make<Signal>(1);
  platform::task::Go("signals", [ch = channel] { Relay(ch); }).Detach();
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  // The dispositions come last, so a signal can only arrive once the pipe ends are valid and the
  // relay is reading.
  for (int s : kWatched) ::sigaction(s, &sa, nullptr);
  return channel;
}

}  // namespace

std::string SignalName(int n) { return platform::exec::SignalName(n); }

std::string Signal::String() const { return SignalName(Number); }

void Install() {
  platform::sync::MutexLock lk(mu);
  InstallLocked();
}

void HandleStandardSignals(const std::function<void(Signal)>& handler) {
  std::shared_ptr<platform::chan::Chan<Signal>> ch;
  {
    platform::sync::MutexLock lk(mu);
    if (handling) throw Panic("HandleStandardSignals called twice");
    handling = true;
    ch = InstallLocked();
  }
  for (;;) {
    auto s = ch->Recv();
    if (s) handler(*s);
  }
}

bool SelfInterrupt() {
  platform::sync::MutexLock lk(mu);
  if (!channel) return false;
  return channel->TrySend(Signal{SIGINT});
}

}  // namespace zr::core::signals
