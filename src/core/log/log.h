#pragma once
// Logger: the print, fatal and panic operations of a standard line logger as an interface, so a
// loop can be handed the log's line writer in production and a recorder in tests. The operands
// arrive type-erased (Args); the free functions below take them variadically.
#include <span>
#include <string>
#include <string_view>

#include "log/log.h"
#include "platform/gofmt/gofmt.h"

namespace zr::core::log {

using Arg = platform::gofmt::detail::Arg;
// Valid only during the call.
using Args = std::span<const Arg>;

class Logger {
 public:
  virtual ~Logger() = default;
  // Print style; then the process ends with status 1.
  [[noreturn]] virtual void Fatal(Args args) = 0;
  [[noreturn]] virtual void Fatalf(std::string_view format, Args args) = 0;
  [[noreturn]] virtual void Fatalln(Args args) = 0;
  // The same texts; then zr::Panic with the text.
  [[noreturn]] virtual void Panic(Args args) = 0;
  [[noreturn]] virtual void Panicf(std::string_view format, Args args) = 0;
  [[noreturn]] virtual void Panicln(Args args) = 0;
  virtual void Print(Args args) = 0;
  virtual void Printf(std::string_view format, Args args) = 0;
  virtual void Println(Args args) = 0;
};

// The texts of the three styles: Go's Sprint, Sprintf and Sprintln over type-erased operands.
std::string PrintText(Args args);
std::string FormatText(std::string_view format, Args args);
std::string LineText(Args args);

// A Logger writing to a line writer, without level tag and at every level.
class LineLogger final : public Logger {
 public:
  explicit LineLogger(zr::log::LineWriter& w) : w_(&w) {}
  [[noreturn]] void Fatal(Args args) override;
  [[noreturn]] void Fatalf(std::string_view format, Args args) override;
  [[noreturn]] void Fatalln(Args args) override;
  [[noreturn]] void Panic(Args args) override;
  [[noreturn]] void Panicf(std::string_view format, Args args) override;
  [[noreturn]] void Panicln(Args args) override;
  void Print(Args args) override;
  void Printf(std::string_view format, Args args) override;
  void Println(Args args) override;

 private:
  zr::log::LineWriter* w_;
};

// The log's line writer (zr::log::OutputLogger()) as a Logger.
Logger& OutputLogger();

namespace detail {
template <class F, class... A>
decltype(auto) WithArgs(F&& f, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return f(Args{});
  } else {
    const Arg a[] = {platform::gofmt::detail::MakeArg(args)...};
    return f(Args(a, sizeof...(A)));
  }
}
}  // namespace detail

// Variadic front ends: Printf(logger, "x=%d", 5).
template <class... A>
void Printf(Logger& l, std::string_view format, const A&... args) {
  detail::WithArgs([&](Args a) { l.Printf(format, a); }, args...);
}
template <class... A>
void Print(Logger& l, const A&... args) {
  detail::WithArgs([&](Args a) { l.Print(a); }, args...);
}
template <class... A>
void Println(Logger& l, const A&... args) {
  detail::WithArgs([&](Args a) { l.Println(a); }, args...);
}
template <class... A>
[[noreturn]] void Fatalln(Logger& l, const A&... args) {
  detail::WithArgs([&](Args a) { l.Fatalln(a); }, args...);
  __builtin_unreachable();
}
template <class... A>
[[noreturn]] void Fatalf(Logger& l, std::string_view format, const A&... args) {
  detail::WithArgs([&](Args a) { l.Fatalf(format, a); }, args...);
  __builtin_unreachable();
}

}  // namespace zr::core::log
