#include "core/log/log.h"

namespace zr::core::log {

std::string PrintText(Args args) {
  std::string out;
  platform::gofmt::detail::Print(out, args.data(), args.size());
  return out;
}

std::string FormatText(std::string_view format, Args args) {
  std::string out;
  platform::gofmt::detail::Format(out, format, args.data(), args.size());
  return out;
}

std::string LineText(Args args) {
  std::string out;
  if (args.empty()) return "\n";
  platform::gofmt::detail::Println(out, args.data(), args.size());
  return out;
}

// A single text operand prints as itself, so the line writer's own fatal and panic paths (with
// their exit guard) carry the rendered text unchanged.
void LineLogger::Fatal(Args args) { w_->Fatal(PrintText(args)); }
void LineLogger::Fatalf(std::string_view format, Args args) { w_->Fatal(FormatText(format, args)); }
void LineLogger::Fatalln(Args args) { w_->Fatal(LineText(args)); }
void LineLogger::Panic(Args args) { w_->Panic(PrintText(args)); }
void LineLogger::Panicf(std::string_view format, Args args) { w_->Panic(FormatText(format, args)); }
void LineLogger::Panicln(Args args) { w_->Panic(LineText(args)); }
void LineLogger::Print(Args args) { w_->Output(PrintText(args)); }
void LineLogger::Printf(std::string_view format, Args args) { w_->Output(FormatText(format, args)); }
void LineLogger::Println(Args args) { w_->Output(LineText(args)); }

Logger& OutputLogger() {
  static LineLogger logger(zr::log::OutputLogger());
  return logger;
}

}  // namespace zr::core::log
