#pragma once
// The one process-wide signal channel: SIGHUP, SIGINT and SIGTERM are delivered to a handler in
// the installing task, one at a time, and other code can inject an interrupt as if one had been
// received (SelfInterrupt). The channel holds one signal; a signal that finds it full is dropped.
#include <functional>
#include <string>

namespace zr::core::signals {

struct Signal {
  int Number = 0;
  // Go's name of the signal ("interrupt", "terminated", "killed"), "signal N" for others.
  std::string String() const;
  bool operator==(const Signal&) const = default;
};

// Go's text of a signal number.
std::string SignalName(int number);

// Makes the signal channel and routes the three signals to it; once it has returned, none of
// them ends the process by its default action any more. A signal received before a handler runs
// waits in the channel. Later calls do nothing.
void Install();

// Installs the signal channel (when Install has not) and calls handler for every signal received,
// in the calling task; never returns. A second call panics with "HandleStandardSignals called twice".
[[noreturn]] void HandleStandardSignals(const std::function<void(Signal)>& handler);

// Queues SIGINT without waiting: false when a signal is already pending or no handler is
// installed yet (then nothing happens).
bool SelfInterrupt();

}  // namespace zr::core::signals
