#pragma once
// Go-style error values: an operation returns a result or an error whose text is what a Go caller
// would print. Result<T> / Status are std::expected where the standard library has it; clang 14
// (used for the fuzz build) lacks it with libstdc++ 12, so a small stand-in with the same surface
// is used there.
#include <string>
#include <string_view>
#include <utility>

#if defined(__cpp_lib_expected) || (__has_include(<expected>) && !defined(__clang__))
#include <expected>
#endif

namespace zr {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  const std::string& Text() const { return text_; }
  // Go's err.Error().
  const std::string& Message() const { return text_; }
  bool operator==(const Error&) const = default;

 private:
  std::string text_;
};

#if defined(__cpp_lib_expected)
template <class E>
using unexpected = std::unexpected<E>;
template <class T, class E>
using expected = std::expected<T, E>;
#else
template <class E>
class unexpected {
 public:
  explicit unexpected(E e) : e_(std::move(e)) {}
  const E& error() const& { return e_; }
  E& error() & { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  E e_;
};
template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  expected() requires std::is_default_constructible_v<T> : ok_(true), v_() {}
  template <class U = T>
  requires std::is_constructible_v<T, U&&> &&
      (!std::is_same_v<std::remove_cvref_t<U>, expected>)&&(!std::is_same_v<std::remove_cvref_t<U>, unexpected<E> >)
          expected(U&& v)
      : ok_(true), v_(std::forward<U>(v)) {}
  template <class G>
  expected(const unexpected<G>& u) : ok_(false), e_(u.error()) {}
  template <class G>
  expected(unexpected<G>&& u) : ok_(false), e_(std::move(u.error())) {}
  expected(const expected& o) : ok_(o.ok_) {
    if (ok_)
      new (&v_) T(o.v_);
    else
      new (&e_) E(o.e_);
  }
  expected(expected&& o) noexcept : ok_(o.ok_) {
    if (ok_)
      new (&v_) T(std::move(o.v_));
    else
      new (&e_) E(std::move(o.e_));
  }
  expected& operator=(expected o) {
    this->~expected();
    new (this) expected(std::move(o));
    return *this;
  }
  ~expected() {
    if (ok_)
      v_.~T();
    else
      e_.~E();
  }
  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  T& value() & { return v_; }
  const T& value() const& { return v_; }
  T&& value() && { return std::move(v_); }
  T& operator*() & { return v_; }
  const T& operator*() const& { return v_; }
  T* operator->() { return &v_; }
  const T* operator->() const { return &v_; }
  const E& error() const& { return e_; }
  E& error() & { return e_; }
  template <class U>
  T value_or(U&& d) const& {
    return ok_ ? v_ : static_cast<T>(std::forward<U>(d));
  }

 private:
  bool ok_;
  union {
    T v_;
    E e_;
  };
};

template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  expected() : ok_(true) {}
  template <class G>
  expected(const unexpected<G>& u) : ok_(false) {
    new (&e_) E(u.error());
  }
  template <class G>
  expected(unexpected<G>&& u) : ok_(false) {
    new (&e_) E(std::move(u.error()));
  }
  expected(const expected& o) : ok_(o.ok_) {
    if (!ok_) new (&e_) E(o.e_);
  }
  expected(expected&& o) noexcept : ok_(o.ok_) {
    if (!ok_) new (&e_) E(std::move(o.e_));
  }
  expected& operator=(expected o) {
    this->~expected();
    new (this) expected(std::move(o));
    return *this;
  }
  // The error type need not be default-constructible, so it lives in a union.
  ~expected() {
    if (!ok_) e_.~E();
  }
  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void value() const {}
  const E& error() const& { return e_; }
  E& error() & { return e_; }

 private:
  bool ok_;
  union {
    E e_;
  };
};
#endif

template <class T>
using Result = expected<T, Error>;
using Status = expected<void, Error>;

// Err("text") builds the error side of a Result or Status.
inline unexpected<Error> Err(std::string text) { return unexpected<Error>(Error(std::move(text))); }
inline unexpected<Error> Err(Error e) { return unexpected<Error>(std::move(e)); }

}  // namespace zr
