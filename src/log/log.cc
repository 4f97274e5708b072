/*
 * Implements the process-wide log. Emit builds a "[LEVEL] " tag and the process id, then
 * OutputLogger().Output adds date, time and position under the writer's mutex and makes one Write
 * to the destination. level_mu serialises the flag rewrites of SetLevel and the Use* switches,
 * while the writer's mu_ guards its destination and flags for each line. Fatal paths start a
 * watchdog task before writing, so a blocked destination still lets the process end within
 * kExitGuard. Task panics and the exit flush are hooked to the same writer.
 */
#include "log/log.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "log/syslog.h"
#include "platform/panic.h"
#include "platform/sync/lock.h"
#include "platform/task/task.h"

namespace zr::log {
namespace {

// Indexed by the level's number, so the order must match DISABLED 0 through SOURCE 7.
constexpr std::string_view kNames[] = {"DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE"};

std::atomic<platform::clock::Clock*> clock_override{nullptr};

// Serialises SetLevel and the changes of the line writer's output, which both rewrite its flags.
platform::sync::BlockingMutex level_mu;
// The line writer for such a rewrite of its flags.
LineWriter& FlagsWriter() REQUIRES(level_mu) { return OutputLogger(); }

void AppendName(std::string& out, LogLevel l) {
  // Outside 0..7 the name comes from String(), so 9 gives "LogLevel(9)".
  if (l.Int() >= 0 && l.Int() < static_cast<int>(std::size(kNames))) {
    out += kNames[l.Int()];
  } else {
    out += l.String();
  }
}

// The pid part is read for every line, so a forked child tells its own.
void AppendPid(std::string& out) {
  out += "pid[";
  out += std::to_string(::getpid());
  out += "] ";
}

class LogfileDestination final : public Destination {
 public:
  explicit LogfileDestination(std::unique_ptr<logfile::LogFileWriter> w) : w_(std::move(w)) {}
  // The line writer's lock keeps this to one caller at a time, as the file writer needs.
  Result<std::size_t> Write(std::string_view bytes) override { return w_->Write(bytes); }

 private:
  std::unique_ptr<logfile::LogFileWriter> w_;
};

// A panic escaping a task reaches the log's destination (the file or syslog), not just stderr.
void WritePanic(const platform::task::PanicInfo& p) {
  // The panic text, a blank line, the task header and the stack go out as one line through the
  // writer, so they reach the log file or syslog.
  OutputLogger().Output(
      platform::gofmt::Sprintf("panic: %s\n\ntask %s [running]:\n%s", p.text, p.task.empty() ? "?" : p.task, p.stack));
}

void FlushOutput() { OutputLogger().Flush(kExitGuard); }

[[maybe_unused]] const bool hooks_installed = [] {
  platform::task::SetPanicHook(&WritePanic);
  platform::task::SetFlushHook(&FlushOutput);
  return true;
}();

Status UseSyslogPaths(std::vector<std::string> paths, std::string tag) {
  // The dial happens before level_mu is taken, so a failed dial leaves the writer untouched and a
  // slow one blocks no SetLevel.
  auto w = SyslogWriter::Dial(kSyslogPriority, std::move(tag), std::move(paths), GetClock());
  if (!w) return Err(w.error());
  platform::sync::MutexLock lock(level_mu);
  LineWriter& lw = FlagsWriter();
  // Date and time are dropped; the source-position flag is kept.
  lw.SetOutput(std::move(*w), lw.Flags() & ~(LineWriter::kDate | LineWriter::kTime));
  return {};
}

}  // namespace

std::string LogLevel::String() const {
  if (v_ >= 0 && v_ < static_cast<int>(std::size(kNames))) return std::string(kNames[v_]);
  return "LogLevel(" + std::to_string(v_) + ")";
}

void SetLevel(LogLevel l) {
  platform::sync::MutexLock lock(level_mu);
  // A level of 9 clamps to SOURCE, which is stored as DEBUG with positions on; -2 clamps to
  // DISABLED.
  const int v = std::clamp(l.Int(), DISABLED.Int(), SOURCE.Int());
  LineWriter& w = FlagsWriter();
  if (v == SOURCE.Int()) {
    detail::level.store(DEBUG.Int(), std::memory_order_relaxed);
    w.SetFlags(w.Flags() | LineWriter::kShortFile);
  } else {
    detail::level.store(v, std::memory_order_relaxed);
    w.SetFlags(w.Flags() & ~LineWriter::kShortFile);
  }
}

// The release here pairs with GetClock's acquire, so a reader sees a fully built clock.
void SetClock(platform::clock::Clock& c) { clock_override.store(&c, std::memory_order_release); }

platform::clock::Clock& GetClock() {
  platform::clock::Clock* c = clock_override.load(std::memory_order_acquire);
  return c != nullptr ? *c : platform::clock::Real();
}

LineWriter::LineWriter(std::shared_ptr<Destination> out, int flags) : out_(std::move(out)), flags_(flags) {}

void LineWriter::Output(std::string_view text, Where where) {
  // The time is read before the lock is taken, so two racing lines may go out with their stamps
  // out of order.
  const platform::clock::Time now = GetClock().Now();
  std::string line;
  platform::sync::MutexLock lock(mu_);
  line.reserve(text.size() + 48);
  if (flags_ & (kDate | kTime)) {
    const std::time_t secs = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[32];
    if (flags_ & kDate) {
      std::snprintf(buf, sizeof buf, "%04d/%02d/%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
      line += buf;
    }
    if (flags_ & kTime) {
      std::snprintf(buf, sizeof buf, "%02d:%02d:%02d ", tm.tm_hour, tm.tm_min, tm.tm_sec);
      line += buf;
    }
  }
  if (flags_ & kShortFile) {
    std::string_view file = where.file != nullptr ? where.file : "???";
    if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    line += file;
    line += ':';
    line += std::to_string(where.file != nullptr ? where.line : 0);
    line += ": ";
  }
  line += text;
  if (text.empty() || text.back() != '\n') line += '\n';
  // A line that cannot be written is lost; there is nowhere better to report it.
  (void)out_->Write(line);
}

Result<std::size_t> LineWriter::Write(std::string_view bytes) {
  // Raw bytes take the same lock as lines, so they never split a line.
  platform::sync::MutexLock lock(mu_);
  return out_->Write(bytes);
}

void LineWriter::SetOutput(std::shared_ptr<Destination> out, int flags) {
  platform::sync::MutexLock lock(mu_);
  out_ = std::move(out);
  flags_ = flags;
}

void LineWriter::SetFlags(int flags) {
  platform::sync::MutexLock lock(mu_);
  flags_ = flags;
}

int LineWriter::Flags() {
  platform::sync::MutexLock lock(mu_);
  return flags_;
}

bool LineWriter::Flush(platform::clock::Duration timeout) {
  // The lock is free only when no Output or Write holds it, so getting it means any write in
  // progress has finished; it is released at once.
  if (!mu_.try_lock_for(timeout)) return false;
  mu_.unlock();
  return true;
}

void LineWriter::FatalOutput(std::string_view text, Where where) {
  // The watchdog starts before the write, so a blocked destination still ends the process with
  // status 1 after kExitGuard.
  StartExitWatchdog(1);
  Output(text, where);
  platform::task::Exit(1);
}

void LineWriter::PanicOutput(std::string text, Where where) {
  Output(text, where);
  throw ::zr::Panic(std::move(text));
}

LineWriter& OutputLogger() {
  // Never destroyed: tasks may still log while the process ends.
  static LineWriter* const w =
      new LineWriter(std::make_shared<StderrDestination>(), LineWriter::kDate | LineWriter::kTime);
  return *w;
}

Status UseLogfile(const std::string& path, const logfile::Options& opts) {
  auto w = logfile::New(path, opts.MaxSize, opts.MaxBackups, opts.CaptureStderr, opts.CaptureStdout, GetClock());
  if (!w) return Err(w.error());
  platform::sync::MutexLock lock(level_mu);
  LineWriter& lw = FlagsWriter();
  lw.SetOutput(std::make_shared<LogfileDestination>(std::move(*w)), lw.Flags());
  return {};
}

Status UseSyslog(std::string tag) { return UseSyslogPaths(DefaultSyslogPaths(), std::move(tag)); }

Status UseSyslogSocket(const std::string& path, std::string tag) { return UseSyslogPaths({path}, std::move(tag)); }

void StartExitWatchdog(int status) {
  platform::clock::Clock& c = GetClock();
  try {
    // c is the log's clock at the time of the call; after the sleep, _exit ends the process
    // without running destructors or flushing stdio.
    platform::task::Go("exit-guard", [&c, status] {
      c.Sleep(kExitGuard);
      ::_exit(status);
    }).Detach();
  } catch (...) {
    // No thread to spare: the exit goes on unguarded.
  }
}

void FatalExit(int status, std::string_view message, Where where) {
  StartExitWatchdog(status);
  if (Level() > DISABLED) {
    std::string text = "[FATAL] ";
    AppendPid(text);
    text += message;
    OutputLogger().Output(text, where);
  }
  platform::task::Exit(status);
}

namespace detail {

void Emit(LogLevel tag, std::string_view message, Where where) {
  std::string text = "[";
  AppendName(text, tag);
  text += "] ";
  // The process id follows the current level, not the tag: at WARN a warning reads "[WARN]
  // message", and at INFO it reads "[WARN] pid[N] message".
  if (Level() >= INFO) AppendPid(text);
  text += message;
  OutputLogger().Output(text, where);
}

void EmitFatal(std::string_view message, Where where) {
  StartExitWatchdog(1);
  if (Enabled(FATAL)) Emit(FATAL, message, where);
  platform::task::Exit(1);
}

void EmitPanic(std::string message, Where where) {
  // The line is written when ERROR is enabled but tagged FATAL; the throw happens at any level.
  if (Enabled(ERROR)) Emit(FATAL, message, where);
  throw ::zr::Panic(std::move(message));
}

}  // namespace detail
}  // namespace zr::log
