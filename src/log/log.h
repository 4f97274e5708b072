#pragma once
// The process-wide log. Every operation tests the current level first (one relaxed atomic load) and
// only then formats, so a disabled Debugf costs a compare and a branch. Formats are Go format
// strings rendered by gofmt. Lines go to the line writer OutputLogger(): standard error at start,
// the rotating log file after UseLogfile, or syslog after UseSyslog.
//
// At SOURCE every line carries its caller's file and line. The position rides along with the
// format (Format), the level (At) or the first operand (detail::Operand), since a default argument
// cannot follow a parameter pack. ZR_DEBUGF also skips evaluating its arguments when disabled.
#include <atomic>
#include <compare>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "log/destination.h"
#include "log/logfile/logfile.h"
#include "platform/clock/clock.h"
#include "platform/gofmt/gofmt.h"
#include "platform/sync/lock.h"

namespace zr::log {

class LogLevel {
 public:
  constexpr LogLevel() = default;
  // Levels are plain numbers in options and in Writef(5, ...).
  constexpr LogLevel(int v) : v_(v) {}  // NOLINT(google-explicit-constructor)
  constexpr int Int() const { return v_; }
  constexpr auto operator<=>(const LogLevel&) const = default;
  // "DISABLED" ... "SOURCE"; "LogLevel(n)" outside 0..7.
  std::string String() const;

 private:
  int v_ = 0;
};

inline constexpr LogLevel DISABLED{0};
inline constexpr LogLevel FATAL{1};
inline constexpr LogLevel ERROR{2};
inline constexpr LogLevel WARN{3};
inline constexpr LogLevel INFO{4};
inline constexpr LogLevel VERBOSE{5};
inline constexpr LogLevel DEBUG{6};
inline constexpr LogLevel SOURCE{7};  // stored as DEBUG, with source positions on

// A caller's source position.
struct Where {
  const char* file = nullptr;
  unsigned line = 0;
  static constexpr Where Here(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    return Where{file, line};
  }
};

// A format string and the position of the call that passed it.
struct Format {
  constexpr Format(const char* t, Where w = Where::Here()) : text(t), where(w) {}       // NOLINT
  constexpr Format(std::string_view t, Where w = Where::Here()) : text(t), where(w) {}  // NOLINT
  Format(const std::string& t, Where w = Where::Here()) : text(t), where(w) {}          // NOLINT
  std::string_view text;
  Where where;
};

// A level and the position of the call that passed it (Writef, Writeln).
struct At {
  constexpr At(LogLevel l, Where w = Where::Here()) : level(l), where(w) {}  // NOLINT
  constexpr At(int l, Where w = Where::Here()) : level(l), where(w) {}       // NOLINT
  LogLevel level;
  Where where;
};

// The guard of the fatal exits: the process ends this long after a fatal operation started even
// when writing its line blocks (a stuck syslog socket or file system).
inline constexpr platform::clock::Duration kExitGuard = std::chrono::seconds(5);

namespace detail {

inline std::atomic<int> level{INFO.Int()};

// The first operand of a print-style operation, with the caller's position. It keeps only the
// operand's address: the operand is rendered when the line is written.
class Operand {
 public:
  template <class T>
  Operand(const T& v, Where w = Where::Here())  // NOLINT(google-explicit-constructor)
      : where(w), p_(std::addressof(v)), make_(&Make<T>) {}
  platform::gofmt::detail::Arg Arg() const { return make_(p_); }
  Where where;

 private:
  template <class T>
  static platform::gofmt::detail::Arg Make(const void* p) {
    return platform::gofmt::detail::MakeArg(*static_cast<const T*>(p));
  }
  const void* p_;
  platform::gofmt::detail::Arg (*make_)(const void*);
};

// Print style: blanks between operands when neither is text.
template <class... A>
std::string PrintText(const Operand& first, const A&... rest) {
  const platform::gofmt::detail::Arg a[] = {first.Arg(), platform::gofmt::detail::MakeArg(rest)...};
  std::string out;
  platform::gofmt::detail::Print(out, a, 1 + sizeof...(A));
  return out;
}

// Line style: blanks between all operands and a line feed.
template <class... A>
std::string LineText(const Operand& first, const A&... rest) {
  const platform::gofmt::detail::Arg a[] = {first.Arg(), platform::gofmt::detail::MakeArg(rest)...};
  std::string out;
  platform::gofmt::detail::Println(out, a, 1 + sizeof...(A));
  return out;
}

// Tags message with the level name (and the process id at INFO and above) and writes the line.
void Emit(LogLevel tag, std::string_view message, Where where);
// Fatal operations: write at FATAL and above, then end the process with status 1.
[[noreturn]] void EmitFatal(std::string_view message, Where where);
// Panic operations: write at ERROR and above with the tag FATAL, then throw zr::Panic(message).
[[noreturn]] void EmitPanic(std::string message, Where where);

template <class... A>
[[gnu::noinline, gnu::cold]] void EmitFormatted(LogLevel tag, Format f, const A&... args) {
  Emit(tag, platform::gofmt::Sprintf(f.text, args...), f.where);
}
template <class... A>
[[gnu::noinline, gnu::cold]] void EmitPrint(LogLevel tag, const Operand& first, const A&... rest) {
  Emit(tag, PrintText(first, rest...), first.where);
}
template <class... A>
[[gnu::noinline, gnu::cold]] void EmitLine(LogLevel tag, const Operand& first, const A&... rest) {
  Emit(tag, LineText(first, rest...), first.where);
}

}  // namespace detail

// The current level (0..6; SOURCE is stored as DEBUG).
inline LogLevel Level() { return detail::level.load(std::memory_order_relaxed); }
// Whether lines of level l are written now.
inline bool Enabled(LogLevel l) { return detail::level.load(std::memory_order_relaxed) >= l.Int(); }

// Clamps l to 0..7. SOURCE (and above) stores DEBUG and turns source positions on; any other
// value is stored as it is and turns them off.
void SetLevel(LogLevel l);

// The log's clock: time of the lines' date and syslog stamps, of log file rotations, and of the
// fatal exits' guard. The real clock unless a test sets another; c must outlive its use.
void SetClock(platform::clock::Clock& c);
platform::clock::Clock& GetClock();

// The line writer: Go's standard line logger. Lines written through it directly carry no level
// tag and are written at every level. Every line goes out in one write to the destination;
// concurrent lines never interleave.
class LineWriter final : public Destination {
 public:
  static constexpr int kDate = 1;       // local date YYYY/MM/DD
  static constexpr int kTime = 2;       // local time hh:mm:ss
  static constexpr int kShortFile = 4;  // file.cc:123: of the caller

  LineWriter(std::shared_ptr<Destination> out, int flags);

  // Writes text as one line: date, time and source position as the flags say, then text, then a
  // line feed unless text ends with one.
  void Output(std::string_view text, Where where = Where::Here());
  // Raw bytes to the destination, serialised with the lines (a child's standard error).
  Result<std::size_t> Write(std::string_view bytes) override;

  void SetOutput(std::shared_ptr<Destination> out, int flags);
  void SetFlags(int flags);
  int Flags();
  // Waits up to timeout for a write in progress; false when it is still going on.
  bool Flush(platform::clock::Duration timeout);

  // The methods of Go's line logger (the aggregator senders write their reports through these).
  void Print(Where w = Where::Here()) { Output("", w); }
  template <class... A>
  void Print(detail::Operand first, const A&... rest) {
    Output(detail::PrintText(first, rest...), first.where);
  }
  template <class... A>
  void Printf(Format f, const A&... args) {
    Output(platform::gofmt::Sprintf(f.text, args...), f.where);
  }
  void Println(Where w = Where::Here()) { Output("\n", w); }
  template <class... A>
  void Println(detail::Operand first, const A&... rest) {
    Output(detail::LineText(first, rest...), first.where);
  }
  [[noreturn]] void Fatal(Where w = Where::Here()) { FatalOutput("", w); }
  template <class... A>
  [[noreturn]] void Fatal(detail::Operand first, const A&... rest) {
    FatalOutput(detail::PrintText(first, rest...), first.where);
  }
  template <class... A>
  [[noreturn]] void Fatalf(Format f, const A&... args) {
    FatalOutput(platform::gofmt::Sprintf(f.text, args...), f.where);
  }
  [[noreturn]] void Fatalln(Where w = Where::Here()) { FatalOutput("\n", w); }
  template <class... A>
  [[noreturn]] void Fatalln(detail::Operand first, const A&... rest) {
    FatalOutput(detail::LineText(first, rest...), first.where);
  }
  [[noreturn]] void Panic(Where w = Where::Here()) { PanicOutput("", w); }
  template <class... A>
  [[noreturn]] void Panic(detail::Operand first, const A&... rest) {
    PanicOutput(detail::PrintText(first, rest...), first.where);
  }
  template <class... A>
  [[noreturn]] void Panicf(Format f, const A&... args) {
    PanicOutput(platform::gofmt::Sprintf(f.text, args...), f.where);
  }
  [[noreturn]] void Panicln(Where w = Where::Here()) { PanicOutput("\n", w); }
  template <class... A>
  [[noreturn]] void Panicln(detail::Operand first, const A&... rest) {
    PanicOutput(detail::LineText(first, rest...), first.where);
  }

 private:
  [[noreturn]] void FatalOutput(std::string_view text, Where where);
  [[noreturn]] void PanicOutput(std::string text, Where where);

  platform::sync::TimedMutex mu_;
  std::shared_ptr<Destination> out_ GUARDED_BY(mu_);
  int flags_ GUARDED_BY(mu_);
};

// The process-wide line writer (Go's outputLogger).
LineWriter& OutputLogger();

// Opens the rotating log file (logfile::New with opts) and points the line writer at it, with the
// current flags. On error the line writer stays as it was.
Status UseLogfile(const std::string& path, const logfile::Options& opts = {});
// Connects to the local syslog service (priority 6, tag) and points the line writer at it, with
// the current flags less date and time. On error the line writer stays as it was.
Status UseSyslog(std::string tag);
// UseSyslog on the service's socket at path (tests run a service of their own).
Status UseSyslogSocket(const std::string& path, std::string tag);

// Priority of every syslog message.
inline constexpr int kSyslogPriority = 6;

// Starts a task that ends the process with status kExitGuard from now (on the log's clock), for
// exits whose last writes may block.
void StartExitWatchdog(int status);
// The fatal exits with a status of their own: the line "[FATAL] pid[N] message" (with the process
// id whatever the level; nothing at DISABLED), then the end of the process with status, within
// kExitGuard even when writing blocks.
[[noreturn]] void FatalExit(int status, std::string_view message, Where where = Where::Here());

// The package operations. The f forms take a Go format; the plain forms print operands with
// blanks between two that are not text; the ln forms separate all operands by blanks and end with
// a line feed.

template <class... A>
inline void Debugf(Format f, const A&... args) {
  if (Enabled(DEBUG)) [[unlikely]]
    detail::EmitFormatted(DEBUG, f, args...);
}
inline void Debugln(Where w = Where::Here()) {
  if (Enabled(DEBUG)) [[unlikely]]
    detail::Emit(DEBUG, "\n", w);
}
template <class... A>
inline void Debugln(detail::Operand first, const A&... rest) {
  if (Enabled(DEBUG)) [[unlikely]]
    detail::EmitLine(DEBUG, first, rest...);
}

inline void Warn(Where w = Where::Here()) {
  if (Enabled(WARN)) detail::Emit(WARN, "", w);
}
template <class... A>
inline void Warn(detail::Operand first, const A&... rest) {
  if (Enabled(WARN)) detail::EmitPrint(WARN, first, rest...);
}
template <class... A>
inline void Warnf(Format f, const A&... args) {
  if (Enabled(WARN)) detail::EmitFormatted(WARN, f, args...);
}
inline void Warnln(Where w = Where::Here()) {
  if (Enabled(WARN)) detail::Emit(WARN, "\n", w);
}
template <class... A>
inline void Warnln(detail::Operand first, const A&... rest) {
  if (Enabled(WARN)) detail::EmitLine(WARN, first, rest...);
}

inline void Print(Where w = Where::Here()) {
  if (Enabled(INFO)) detail::Emit(INFO, "", w);
}
template <class... A>
inline void Print(detail::Operand first, const A&... rest) {
  if (Enabled(INFO)) detail::EmitPrint(INFO, first, rest...);
}
template <class... A>
inline void Printf(Format f, const A&... args) {
  if (Enabled(INFO)) detail::EmitFormatted(INFO, f, args...);
}
inline void Println(Where w = Where::Here()) {
  if (Enabled(INFO)) detail::Emit(INFO, "\n", w);
}
template <class... A>
inline void Println(detail::Operand first, const A&... rest) {
  if (Enabled(INFO)) detail::EmitLine(INFO, first, rest...);
}

// The process ends with status 1, also when the line is not written (at DISABLED).
[[noreturn]] inline void Fatal(Where w = Where::Here()) { detail::EmitFatal("", w); }
template <class... A>
[[noreturn]] void Fatal(detail::Operand first, const A&... rest) {
  detail::EmitFatal(Enabled(FATAL) ? detail::PrintText(first, rest...) : std::string(), first.where);
}
template <class... A>
[[noreturn]] void Fatalf(Format f, const A&... args) {
  detail::EmitFatal(Enabled(FATAL) ? platform::gofmt::Sprintf(f.text, args...) : std::string(), f.where);
}
[[noreturn]] inline void Fatalln(Where w = Where::Here()) { detail::EmitFatal("\n", w); }
template <class... A>
[[noreturn]] void Fatalln(detail::Operand first, const A&... rest) {
  detail::EmitFatal(Enabled(FATAL) ? detail::LineText(first, rest...) : std::string(), first.where);
}

// zr::Panic with the message text follows, also when the line is not written (below ERROR).
[[noreturn]] inline void Panic(Where w = Where::Here()) { detail::EmitPanic("", w); }
template <class... A>
[[noreturn]] void Panic(detail::Operand first, const A&... rest) {
  detail::EmitPanic(detail::PrintText(first, rest...), first.where);
}
template <class... A>
[[noreturn]] void Panicf(Format f, const A&... args) {
  detail::EmitPanic(platform::gofmt::Sprintf(f.text, args...), f.where);
}
[[noreturn]] inline void Panicln(Where w = Where::Here()) { detail::EmitPanic("\n", w); }
template <class... A>
[[noreturn]] void Panicln(detail::Operand first, const A&... rest) {
  detail::EmitPanic(detail::LineText(first, rest...), first.where);
}

// Written when the current level is at least the given one, tagged with its name.
template <class... A>
inline void Writef(At at, std::string_view format, const A&... args) {
  if (Enabled(at.level)) detail::EmitFormatted(at.level, Format(format, at.where), args...);
}
template <class... A>
inline void Writeln(At at, const A&... args) {
  if (Enabled(at.level)) detail::Emit(at.level, platform::gofmt::Sprintln(args...), at.where);
}

// Forwards to the package operations (the API client's warning sink); every line carries the
// position of the Logger call, as the package operations' do.
struct Logger {
  template <class... A>
  void Warnf(Format f, const A&... args) const {
    ::zr::log::Warnf(f, args...);
  }
  void Print(Where w = Where::Here()) const { ::zr::log::Print(w); }
  template <class... A>
  void Print(detail::Operand first, const A&... rest) const {
    ::zr::log::Print(first, rest...);
  }
  template <class... A>
  void Printf(Format f, const A&... args) const {
    ::zr::log::Printf(f, args...);
  }
  void Println(Where w = Where::Here()) const { ::zr::log::Println(w); }
  template <class... A>
  void Println(detail::Operand first, const A&... rest) const {
    ::zr::log::Println(first, rest...);
  }
  [[noreturn]] void Fatal(Where w = Where::Here()) const { ::zr::log::Fatal(w); }
  template <class... A>
  [[noreturn]] void Fatal(detail::Operand first, const A&... rest) const {
    ::zr::log::Fatal(first, rest...);
  }
  template <class... A>
  [[noreturn]] void Fatalf(Format f, const A&... args) const {
    ::zr::log::Fatalf(f, args...);
  }
  [[noreturn]] void Fatalln(Where w = Where::Here()) const { ::zr::log::Fatalln(w); }
  template <class... A>
  [[noreturn]] void Fatalln(detail::Operand first, const A&... rest) const {
    ::zr::log::Fatalln(first, rest...);
  }
  [[noreturn]] void Panic(Where w = Where::Here()) const { ::zr::log::Panic(w); }
  template <class... A>
  [[noreturn]] void Panic(detail::Operand first, const A&... rest) const {
    ::zr::log::Panic(first, rest...);
  }
  template <class... A>
  [[noreturn]] void Panicf(Format f, const A&... args) const {
    ::zr::log::Panicf(f, args...);
  }
  [[noreturn]] void Panicln(Where w = Where::Here()) const { ::zr::log::Panicln(w); }
  template <class... A>
  [[noreturn]] void Panicln(detail::Operand first, const A&... rest) const {
    ::zr::log::Panicln(first, rest...);
  }
};

}  // namespace zr::log

// Debugf whose arguments are not even evaluated while debug lines are off.
#define ZR_DEBUGF(...)                                                 \
  do {                                                                 \
    if (::zr::log::Enabled(::zr::log::DEBUG)) [[unlikely]]             \
      ::zr::log::detail::EmitFormatted(::zr::log::DEBUG, __VA_ARGS__); \
  } while (0)
