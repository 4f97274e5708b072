/*
 * Checks a sniffer setup once per kWatchdogTick and ends the process when its bindings stop
 * matching or its traffic stops. computeCurrentBindings reduces the binds to a per-device
 * signature, which Watchdog compares with the first non-empty one. TakeActivity consumes the
 * responseSeen and requestSeen flags. A reason to stop is warned once; then a detached task calls
 * exitProcess(0) after a fixed delay while another runs nuke. A closed quit does the same with a
 * shorter delay. Any hook left unset is filled with the process's own, so tests can drive the
 * watchdog on a fake clock.
 */
#include "agents/proto/tcp/sniffer/watchdog.h"

#include <algorithm>
#include <atomic>

#include "agents/proto/tcp/sniffer/devices.h"
#include "agents/proto/tcp/sniffer/sniffer.h"
#include "agents/sys/ps/bindings.h"
#include "log/log.h"
#include "platform/gofmt/gofmt.h"
#include "platform/task/task.h"

namespace zr::agents::proto::tcp::sniffer {

std::vector<std::string> getDeviceList(const std::vector<std::string>& devices) {
  // An explicit list is used as given; sorting the fallback keeps the signature the same when only
  // the order NetworkDevices reports changes.
  if (!devices.empty()) return devices;
  std::vector<std::string> all = NetworkDevices();
  std::sort(all.begin(), all.end());
  return all;
}

std::string computeCurrentBindings(const std::vector<std::string>& devices, const std::string& binding, bool ipv6) {
  auto parsed = sys::ps::ParseBindings(binding, true);
  // A binding that does not parse gives the empty signature, which Watchdog treats as unresolved.
  if (!parsed) return "";
  std::string joined;
  for (const auto& b : parsed->GetRawBinds()) joined += (joined.empty() ? "" : ",") + b;
  std::string sig;
  for (const auto& dev : getDeviceList(devices)) {
    Netdevice nd = DenormalizeBindings(joined, ipv6, true, dev);
    // Devices where nothing resolves add nothing, so the signature is empty when no device
    // resolves. Example: device eth0 with one resolved address gives "eth0-", then that address's
    // TcpAddrString, then "-".
    if (nd.Binds.empty()) continue;
    sig += dev + "-";
    for (const auto& a : nd.Binds) sig += TcpAddrString(a) + "-";
  }
  return sig;
}

namespace {

bool TakeActivity() {
  uint64_t one = 1;
  // On failure compare_exchange_strong writes the observed value into one, hence the reset below.
  // A response clears responseSeen even when no request was seen, so that tick reports no
  // activity; without a response, requestSeen is left untouched.
  if (!responseSeen.compare_exchange_strong(one, 0)) return false;
  one = 1;
  return requestSeen.compare_exchange_strong(one, 0);
}

}  // namespace

void Watchdog(const std::vector<std::string>& devices, const std::string& binding, bool ipv6,
              platform::chan::Signal quit, WatchdogHooks h) {
  if (!h.signature) h.signature = [=] { return computeCurrentBindings(devices, binding, ipv6); };
  if (!h.activity) h.activity = TakeActivity;
  if (!h.nuke) h.nuke = nukeAllSniffers;
  if (!h.exitProcess) h.exitProcess = [](int s) { platform::task::Exit(s); };
  if (!h.warn) h.warn = [](const std::string& m) { log::Warn(m); };
  platform::clock::Clock& clock = *h.clock;
  // Set by the first arm and read in the catch below, so a panic after arming still ends the
  // process.
  auto armed = std::make_shared<std::atomic<bool>>(false);
  // The unconditional end of the process, d from now.
  auto arm = [&](platform::clock::Duration d) {
    armed->store(true);
    const platform::clock::Time at = clock.Now() + d;
    // The exit task holds its own copies of exitProcess and stop and waits until at; if stop
    // closes first it returns without exiting.
    platform::task::Go("watchdogExit", [&clock, at, exitProcess = h.exitProcess, stop = h.stop] {
      platform::chan::Select sel(clock);
      bool fire = false;
      sel.Until(at, [&] { fire = true; });
      sel.Recv(stop, [] {});
      sel.Wait();
      if (fire) exitProcess(0);
    }).Detach();
  };
  auto nukeAsync = [&] {
    platform::task::Go("nukeAllSniffers", [nuke = h.nuke] {
      try {
        // nuke runs on its own detached task, after the exit is armed, so a slow or throwing nuke
        // cannot hold the exit back; its exceptions are dropped.
        nuke();
      } catch (...) {
      }
    }).Detach();
  };
  auto waitForever = [&] { h.stop.Wait(); };
  try {
    std::string previous = h.signature();
    uint32_t idle = 0, unresolved = 0;
    log::Debugf("Network watchdog started");
    // next advances by one tick from its previous value rather than from Now, so a slow signature
    // call does not shift later ticks.
    platform::clock::Time next = clock.Now() + kWatchdogTick;
    for (;;) {
      bool quitNow = false, stopNow = false;
      platform::chan::Select sel(clock);
      sel.Recv(quit, [&] { quitNow = true; });
      sel.Recv(h.stop, [&] { stopNow = true; });
      sel.Until(next, [] {});
      sel.Wait();
      // stop is checked before quit, so closing both only ends the watchdog.
      if (stopNow) return;
      if (quitNow) {
        log::Debugf("Network watchdog was asked to quit");
        arm(kWatchdogExitAfterQuit);
        nukeAsync();
        waitForever();
        return;
      }
      next += kWatchdogTick;
      const std::string current = h.signature();
      std::string message;
      const std::string devs = platform::gofmt::Sprintf("%v", devices);
      // An empty previous means nothing has resolved yet; the first non-empty signature becomes
      // the reference silently. An equal signature restarts the unresolved count.
      if (!previous.empty() && current == previous) {
        unresolved = 0;
      } else if (!previous.empty() && !current.empty()) {
        message = platform::gofmt::Sprintf("Bindings (%s/%s/%v) changed from {%s} to {%s}", devs, binding, ipv6,
                                           previous, current);
      } else if (!previous.empty()) {
        // The message comes on the 15th consecutive empty tick, when unresolved is still 14 before
        // this tick is counted.
        if (unresolved == kWatchdogUnresolvedLimit - 1) {
          message = platform::gofmt::Sprintf("Bindings (%s/%s/%v) changed from {%s} to {%s}", devs, binding, ipv6,
                                             previous, "unresolvable");
        }
        unresolved++;
      } else if (!current.empty()) {
        previous = current;
        unresolved = 0;
      } else {
        if (unresolved == kWatchdogUnresolvedLimit - 1) message = "Could not resolve bindings";
        unresolved++;
      }
      bool inactive = false;
      if (h.exitFn) {
        if (h.activity()) {
          if (h.ok) h.ok();
          idle = 0;
        } else {
          // error fires from the second consecutive idle tick on, so a single quiet tick is not
          // reported.
          if (idle > 0 && h.error) h.error("");
          idle++;
          // Example: idle reaches 61 on the 61st consecutive quiet tick, which produces the exit
          // message; ticks 1 to 60 only log.
          if (idle < kWatchdogIdleLimit) {
            log::Debugf("Network watchdog inactivityMinutes = %d", idle);
          } else {
            // This overwrites any binding message of the same tick, so only the inactivity message
            // is warned.
            message = platform::gofmt::Sprintf("No sniffer activity in %d minutes, forcing agent exit", idle);
            inactive = true;
          }
        }
      }
      if (message.empty()) continue;
      h.warn(message);
      // The exit is armed before exitFn and nuke run, so it comes kWatchdogExitAfterMessage later
      // whatever they do.
      arm(kWatchdogExitAfterMessage);
      if (inactive) h.exitFn();
      nukeAsync();
      // After a message the watchdog stays until quit or stop, then waits forever; the armed task
      // ends the process.
      platform::chan::Select wait(clock);
      wait.Recv(quit, [] {});
      wait.Recv(h.stop, [] {});
      wait.Wait();
      log::Debugf("BreakLoop worked");
      waitForever();
      return;
    }
  } catch (...) {
    // Once the exit is armed a panic ends the process at once; before, it only ends the watchdog.
    if (armed->load()) h.exitProcess(0);
  }
}

}  // namespace zr::agents::proto::tcp::sniffer
