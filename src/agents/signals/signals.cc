/*
 * Handles one termination signal. A shutdown event is posted and an optional cleanup is run, each
 * on a detached task that closes its own Signal when done. The handler waits up to kShutdownWait
 * on its clock for both, then logs and returns one exit line and exits with status 0. Results come
 * back through shared atomics and a StatusHolder, which can be read even while a cleanup is still
 * running.
 */
#include "agents/signals/signals.h"

#include <atomic>
#include <exception>
#include <memory>

#include "log/log.h"
#include "platform/chan/chan.h"
#include "platform/gofmt/gofmt.h"
#include "platform/panic.h"
#include "platform/task/task.h"

namespace zr::agents::signals {

std::string StatusHolder::Text() {
  std::function<std::string()> f;
  {
    platform::sync::MutexLock l(mu_);
    // The function is copied under the lock and called outside it, so a slow or throwing renderer
    // never holds mu_.
    f = text_;
  }
  if (!f) return "<nil>";
  try {
    return f();
  } catch (...) {
    // Any exception from the renderer, Panic or not, gives "panic".
    return "panic";
  }
}

namespace {

// Only a Panic carries a stack; any other thrown value gives an empty string.
std::string StackOf(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const Panic& p) {
    return p.Stack();
  } catch (...) {
  }
  return {};
}

// Gives the what() text of a std::exception; any other thrown value gives "unknown panic".
std::string ValueOf(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "unknown panic";
}

}  // namespace

std::string Terminate(const Handler& h, core::signals::Signal sig) {
  platform::clock::Clock& clock = *h.clock;
  // The deadline is fixed once, so all wait rounds share one 5.5 s budget.
  const platform::clock::Time deadline = clock.Now() + kShutdownWait;

  platform::chan::Signal eventDone;
  // The message is formatted before the task starts; detaching means a post that never returns
  // cannot block the exit.
  platform::task::Go("shutdownEvent", [post = h.post, done = eventDone,
                                       msg = platform::gofmt::Sprintf("%s %s stopped: signal received (%s)", h.name,
                                                                      h.version, sig.String())]() mutable {
    if (post) post(msg);
    done.Close();
  }).Detach();

  // Shared pointers keep the status, the result and the panic flag alive for a detached cleanup
  // that may outlive Terminate.
  auto status = std::make_shared<StatusHolder>();
  auto clean = std::make_shared<std::atomic<bool>>(false);
  auto panicked = std::make_shared<std::atomic<bool>>(false);
  platform::chan::Signal cleanupDone;
  const bool withCleanup = static_cast<bool>(h.cleanup);
  if (withCleanup) {
    platform::task::Go("exitCleanup", [cleanup = h.cleanup, sig, status, clean, panicked,
                                       done = cleanupDone]() mutable {
      try {
        clean->store(cleanup(sig, *status));
      } catch (...) {
        const auto e = std::current_exception();
        panicked->store(true);
        log::Printf("EXIT CLEANUP PANIC: %v\n%s", ValueOf(e), StackOf(e));
      }
      done.Close();
    }).Detach();
  }

  // The event note starts as a timeout; without a cleanup, cleanupNote stays empty, which leaves a
  // trailing blank in the line.
  std::string eventNote = "[event:timeout]";
  std::string cleanupNote;
  bool eventPending = true;
  bool cleanupPending = withCleanup;
  bool timedOut = false;
  // Each round builds a new Select holding only the tasks still pending, so a task that already
  // finished is not waited on again.
  while ((eventPending || cleanupPending) && !timedOut) {
    platform::chan::Select sel(clock);
    if (eventPending) {
      sel.Recv(eventDone, [&] {
        eventPending = false;
        eventNote = "[event:sent]";
      });
    }
    if (cleanupPending) {
      sel.Recv(cleanupDone, [&] {
        cleanupPending = false;
        cleanupNote = panicked->load() ? "[extra:panic]" : clean->load() ? "[extra:clean]" : "[extra:dirty]";
      });
    }
    sel.Until(deadline, [&] {
      timedOut = true;
      // A task that completed by the deadline counts as completed.
      if (eventPending && eventDone.IsClosed()) eventNote = "[event:sent]";
      if (cleanupPending && cleanupDone.IsClosed()) {
        cleanupNote = panicked->load() ? "[extra:panic]" : clean->load() ? "[extra:clean]" : "[extra:dirty]";
      } else if (cleanupPending) {
        // The status is rendered while the cleanup may still be running, so the text can read, for
        // example, [extra:timeout:flushing 3 rows].
        cleanupNote = "[extra:timeout:" + status->Text() + "]";
      }
    });
    sel.Wait();
  }

  std::string line =
      platform::gofmt::Sprintln(h.name, "version", h.version, "exiting on", sig.String(), eventNote, cleanupNote);
  log::Println(h.name, "version", h.version, "exiting on", sig.String(), eventNote, cleanupNote);
  // Sprintln ends with a line feed, which is dropped so that the returned line is the logged text
  // without it.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (h.exit) {
    h.exit(0);
  } else {
    platform::task::Exit(0);
  }
  // This is reached only when h.exit returns, as the test hook does.
  return line;
}

void HandleStandardSignals(Handler h) {
  core::signals::HandleStandardSignals([h = std::move(h)](core::signals::Signal s) { Terminate(h, s); });
}

}  // namespace zr::agents::signals
