/*
 * Captures stacks cheaply and renders them as text later. A Panic stores raw return addresses at
 * construction and remembers which one belongs to its constructor's caller. Stack then symbolizes
 * from that frame with backtrace_symbols and demangles each C++ name. CurrentStack does the same
 * at once for the live stack. DescribePanic keeps a caught Panic's own stack and gives any other
 * exception the stack of its caller.
 */
#include "platform/panic.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace zr {
namespace {

// backtrace_symbols gives "file(mangled+0x1f) [0x55...]"; the mangled name is demangled in place.
std::string FrameText(const char* sym) {
  std::string s(sym);
  auto open = s.find('(');
  auto plus = s.find('+', open == std::string::npos ? 0 : open);
  // A frame with no parenthesis, no offset, or nothing between ( and + has no name to demangle, so
  // it is returned as it is.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                   &std::free);
  if (status != 0 || !name) return s;
  // Only the name is replaced; e.g. prog(_ZN2zr1fEv+0x1f) [0x55] becomes prog(zr::f()+0x1f)
  // [0x55].
  return s.substr(0, open + 1) + name.get() + s.substr(plus);
}

std::string Render(void* const* frames, int n) {
  std::string out;
  // backtrace_symbols returns null on failure, and then every frame prints as ?.
  std::unique_ptr<char*, decltype(&std::free)> syms(backtrace_symbols(frames, n), &std::free);
  for (int i = 0; i < n; i++) {
    out += "\t";
    out += syms ? FrameText(syms.get()[i]) : std::string("?");
    out += "\n";
  }
  return out;
}

// Index of the frame whose return address is ret (the caller of the capturing function); the
// capturing function and anything wrapped around backtrace (sanitizers) come before it.
int FirstFrame(void* const* frames, int n, void* ret) {
  for (int i = 0; i < n; i++) {
    if (frames[i] == ret) return i;
  }
  // If ret is not found, starting at 1 at least drops frame 0, the capturing function itself.
  return n > 0 ? 1 : 0;
}

}  // namespace

Panic::Panic(std::string text) : text_(std::move(text)) {
  int n = backtrace(frames_.data(), static_cast<int>(frames_.size()));
  if (n <= 0) return;
  first_ = static_cast<std::size_t>(FirstFrame(frames_.data(), n, __builtin_return_address(0)));
  depth_ = static_cast<std::size_t>(n);
}

std::string Panic::Stack() const {
  if (depth_ <= first_) return "";
  return Render(frames_.data() + first_, static_cast<int>(depth_ - first_));
}

// noinline keeps this function a real frame, so its return address marks the caller's frame in the
// list.
[[gnu::noinline]] std::string CurrentStack(int skip) {
  std::array<void*, 64> frames{};
  int n = backtrace(frames.data(), static_cast<int>(frames.size()));
  int first = FirstFrame(frames.data(), n, __builtin_return_address(0)) + (skip > 0 ? skip : 0);
  if (n <= first) return "";
  return Render(frames.data() + first, n - first);
}

[[gnu::noinline]] PanicValue DescribePanic(std::exception_ptr e) {
  PanicValue v{"unknown exception", ""};
  try {
    std::rethrow_exception(e);
  } catch (const Panic& p) {
    v.text = p.Text();
    v.stack = p.Stack();
  } catch (const std::exception& x) {
    v.text = x.what();
    // skip 1 drops DescribePanic's own frame, so the stack starts at its caller.
    v.stack = CurrentStack(1);
  } catch (...) {
    v.stack = CurrentStack(1);
  }
  return v;
}

}  // namespace zr
