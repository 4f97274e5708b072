#pragma once
// A panic: a programming error or an unrecoverable state, raised with a fixed text. The stack of the
// place that made it is captured at construction (cheap: return addresses only) and turned into text
// only when asked, so a panic that is caught and retried costs little.
#include <array>
#include <cstddef>
#include <exception>
#include <string>

namespace zr {

class Panic : public std::exception {
 public:
  explicit Panic(std::string text);
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& Text() const { return text_; }
  // One frame per line, innermost first, starting at the caller of the constructor.
  std::string Stack() const;

 private:
  static constexpr std::size_t kMaxFrames = 64;
  std::string text_;
  std::array<void*, kMaxFrames> frames_{};
  std::size_t first_ = 0;  // the constructor's caller
  std::size_t depth_ = 0;
};

// The stack of the calling thread as text, in the format of Panic::Stack(); `skip` more frames of
// the caller's own are left out.
std::string CurrentStack(int skip = 0);

// What an exception caught at a boundary says as a panic: its text, and the stack where it was
// raised (for exceptions other than Panic, the stack of DescribePanic's caller).
struct PanicValue {
  std::string text;
  std::string stack;
};
PanicValue DescribePanic(std::exception_ptr e);

}  // namespace zr
