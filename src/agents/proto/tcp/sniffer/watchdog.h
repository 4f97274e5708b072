#pragma once
// The network watchdog of the first live capture device: once a minute it recomputes where the
// watched binds resolve and whether traffic flows both ways. It ends the process with status 0
// (after breaking every capture) 20 s after the binds changed, stayed unresolvable for 15 ticks,
// or no two-way traffic was seen for 61 ticks; once the driver closes quit, 10 s later.
#include <functional>
#include <string>
#include <vector>

#include "platform/chan/chan.h"
#include "platform/clock/clock.h"

namespace zr::agents::proto::tcp::sniffer {

inline constexpr platform::clock::Duration kWatchdogTick = std::chrono::seconds(60);
inline constexpr platform::clock::Duration kWatchdogExitAfterMessage = std::chrono::seconds(20);
inline constexpr platform::clock::Duration kWatchdogExitAfterQuit = std::chrono::seconds(10);
inline constexpr uint32_t kWatchdogIdleLimit = 61;
inline constexpr uint32_t kWatchdogUnresolvedLimit = 15;

// What the watchdog acts on; the defaults are the process's own.
struct WatchdogHooks {
  std::function<void()> ok;                       // Ok of the "Pcap" check-in state
  std::function<void(const std::string&)> error;  // Error of that state
  std::function<void()> exitFn;                   // the no-traffic function; unset: no activity checks
  std::function<std::string()> signature;         // default computeCurrentBindings of the arguments
  std::function<bool()> activity;                 // default: responseSeen, then requestSeen, taken 1 -> 0
  std::function<void()> nuke;                     // default nukeAllSniffers
  std::function<void(int)> exitProcess;           // default platform::task::Exit
  std::function<void(const std::string&)> warn;   // default a WARN line
  platform::clock::Clock* clock = &platform::clock::Real();
  platform::chan::Signal stop;  // ends the endless waits (tests only)
};

// The binds as resolved on every device: "dev-addr:port-addr:port-..." per device with binds.
std::string computeCurrentBindings(const std::vector<std::string>& devices, const std::string& binding, bool ipv6);
// The names, or NetworkDevices sorted, when the list is empty.
std::vector<std::string> getDeviceList(const std::vector<std::string>& devices);

// Runs until the process ends (or hooks.stop closes).
void Watchdog(const std::vector<std::string>& devices, const std::string& binding, bool ipv6,
              platform::chan::Signal quit, WatchdogHooks hooks);

}  // namespace zr::agents::proto::tcp::sniffer
