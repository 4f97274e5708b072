#pragma once
// Go's fmt for C++: Sprintf/Sprint/Sprintln keep Go format strings verbatim and render values the
// way a Go program prints them (verbs, flags, widths, %v of lists, maps, errors, nil, durations),
// including Go's texts for wrong verbs and argument counts ("%!d(string=hi)", "%!v(MISSING)").
//
// Arguments are wrapped into small type-erased records on the caller's stack; the formatting
// itself is one non-template routine, so the header stays light and call sites stay small.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/error.h"

namespace zr::platform::gofmt {

using Duration = std::chrono::nanoseconds;

// Go's Duration.String(): "1.5s", "2m0s", "1h2m3.5s", "350ms", "1µs", "0s".
std::string FormatDuration(Duration d);
// Go's time.ParseDuration, with its error texts.
Result<Duration> ParseDuration(std::string_view s);

class Printer;

namespace detail {

enum class Kind : uint8_t {
  kNil,       // untyped nil (nullptr)
  kBool,      // b
  kInt,       // i
  kUint,      // u
  kFloat32,   // f
  kFloat64,   // f
  kString,    // p, n
  kBytes,     // p, n
  kDuration,  // i (nanoseconds)
  kError,     // p, n: error text
  kPointer,   // p (address, may be null)
  kCustom,    // p, fn
};

struct Arg;
// Prints the value at obj with verb; returns false (writing nothing) when the verb does not apply.
using PrintFn = bool (*)(Printer&, const void* obj, int verb);
using NameFn = void (*)(std::string& out);

struct Arg {
  Kind kind;
  // kPointer: 1 when the pointee has String()/Error() (a nil one prints "<nil>" under text verbs).
  // kCustom: 1 (signed) or 2 (unsigned) when n holds the value of a named integer.
  uint8_t sub;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double f;
    const void* p;
  };
  size_t n;  // length of p's text, or (kCustom) a named integer's bits
  PrintFn fn;
  NameFn name;  // Go type name, for "%!d(type=value)"
};

// Engine entry points (gofmt.cc).
void Format(std::string& out, std::string_view format, const Arg* args, size_t n);
void Print(std::string& out, const Arg* args, size_t n);
void Println(std::string& out, const Arg* args, size_t n);
// For PrintFn implementations: raw output, a nested value under the current verb and flags, and
// a string under the current verb and flags (for String()/Error() results).
void Put(Printer& p, std::string_view raw);
void PutArg(Printer& p, const Arg& a, int verb);
void PutText(Printer& p, std::string_view text, int verb);
bool IsTextVerb(int verb);  // v s x X q: the verbs Go hands to String()/Error()
void SortPointers(const void** v, size_t n, bool (*less)(const void*, const void*));
void AppendCxxName(std::string& out, std::string_view pretty);

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
concept ChronoDuration = requires(const T& d) {
  typename T::rep;
  typename T::period;
  { d.count() } -> std::convertible_to<typename T::rep>;
  requires std::is_same_v<T, std::chrono::duration<typename T::rep, typename T::period>>;
};
template <class T>
concept HasError = requires(const T& v) {
  { v.Error() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasAdlString = std::is_enum_v<T> && requires(const T& v) {
  { String(v) } -> std::convertible_to<std::string_view>;
};
template <class T>
concept CharType = std::is_same_v<T, char> || std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> ||
    std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>;
template <class T>
concept ByteType = std::is_same_v<T, uint8_t> || std::is_same_v<T, std::byte>;
template <class T>
concept SmartPointer = requires(const T& v) {
  typename T::element_type;
  { v.get() } -> std::convertible_to<const typename T::element_type*>;
};
template <class T>
concept Optional = requires(const T& v) {
  typename T::value_type;
  { v.has_value() } -> std::convertible_to<bool>;
  *v;
  v.value();
}
&&!requires(const T& v) { v.error(); };
template <class T>
concept Range = std::is_array_v<T> || requires(const T& v) {
  v.begin();
  v.end();
};
template <class T>
concept MapLike = Range<T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};
template <class T>
concept ByteBlock = (std::is_array_v<T> && ByteType<std::remove_cv_t<std::remove_extent_t<T>>>) ||
                    requires(const T& v) {
  { v.data() } -> std::convertible_to<const void*>;
  { v.size() } -> std::convertible_to<size_t>;
  requires ByteType<std::remove_cvref_t<decltype(*v.data())>>;
};
template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;

template <class T>
Arg MakeArg(const T& v);

template <class T>
void TypeName(std::string& out) {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    out += "bool";
  } else if constexpr (CharType<U>) {
    out += "int32";
  } else if constexpr (std::is_integral_v<U>) {
    if constexpr (std::is_unsigned_v<U>) out += 'u';
    out += "int";
    if constexpr (sizeof(U) == 1) out += "8";
    if constexpr (sizeof(U) == 2) out += "16";
    if constexpr (sizeof(U) == 8) out += "64";
  } else if constexpr (std::is_same_v<U, std::byte>) {
    out += "uint8";
  } else if constexpr (std::is_same_v<U, float>) {
    out += "float32";
  } else if constexpr (std::is_floating_point_v<U>) {
    out += "float64";
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    out += "<nil>";
  } else if constexpr (std::is_same_v<U, zr::Error>) {
    out += "*errors.errorString";
  } else if constexpr (ChronoDuration<U>) {
    out += "time.Duration";
  } else if constexpr (StringLike<U>) {
    out += "string";
  } else if constexpr (std::is_pointer_v<U>) {
    out += '*';
    TypeName<std::remove_pointer_t<U>>(out);
  } else if constexpr (SmartPointer<U>) {
    out += '*';
    TypeName<typename U::element_type>(out);
  } else if constexpr (Optional<U>) {
    out += '*';
    TypeName<typename U::value_type>(out);
  } else if constexpr (std::is_enum_v<U> || HasError<U> || HasString<U>) {
    AppendCxxName(out, __PRETTY_FUNCTION__);
  } else if constexpr (MapLike<U>) {
    out += "map[";
    TypeName<typename U::key_type>(out);
    out += ']';
    TypeName<typename U::mapped_type>(out);
  } else if constexpr (std::is_array_v<U>) {
    out += '[';
    out += std::to_string(std::extent_v<U>);
    out += ']';
    TypeName<std::remove_extent_t<U>>(out);
  } else if constexpr (Range<U>) {
    out += "[]";
    TypeName<std::remove_cvref_t<decltype(*std::declval<const U&>().begin())>>(out);
  } else {
    AppendCxxName(out, __PRETTY_FUNCTION__);
  }
}

template <class T>
bool PrintStringer(Printer& p, const void* obj, int verb) {
  if (!IsTextVerb(verb)) return false;
  const T& v = *static_cast<const T*>(obj);
  if constexpr (HasError<T>) {
    PutText(p, std::string_view(v.Error()), verb);
  } else if constexpr (HasString<T>) {
    PutText(p, std::string_view(v.String()), verb);
  } else {
    PutText(p, std::string_view(String(v)), verb);
  }
  return true;
}

template <class R>
bool PrintList(Printer& p, const void* obj, int verb) {
  const R& r = *static_cast<const R*>(obj);
  Put(p, "[");
  bool first = true;
  for (const auto& e : r) {
    if (!first) Put(p, " ");
    first = false;
    PutArg(p, MakeArg(e), verb);
  }
  Put(p, "]");
  return true;
}

template <class M>
bool LessKey(const void* a, const void* b) {
  using E = typename M::value_type;
  return static_cast<const E*>(a)->first < static_cast<const E*>(b)->first;
}

template <class M>
bool PrintMap(Printer& p, const void* obj, int verb) {
  const M& m = *static_cast<const M*>(obj);
  Put(p, "map[");
  auto entry = [&](const auto& kv, bool first) {
    if (!first) Put(p, " ");
    PutArg(p, MakeArg(kv.first), verb);
    Put(p, ":");
    PutArg(p, MakeArg(kv.second), verb);
  };
  if constexpr (requires { typename M::key_compare; }) {
    bool first = true;
    for (const auto& kv : m) {
      entry(kv, first);
      first = false;
    }
  } else {
    // Go prints maps sorted by key; hash maps are sorted on the way out.
    const size_t n = m.size();
    const void* small[16];
    const void** v = n <= 16 ? small : new const void*[n];
    size_t i = 0;
    for (const auto& kv : m) v[i++] = &kv;
    SortPointers(v, n, &LessKey<M>);
    for (i = 0; i < n; i++) entry(*static_cast<const typename M::value_type*>(v[i]), i == 0);
    if (v != small) delete[] v;
  }
  Put(p, "]");
  return true;
}

// A non-null pointer to a list or map prints as "&[...]" / "&map[...]", as in Go.
template <class T, PrintFn Inner>
bool PrintRef(Printer& p, const void* obj, int verb) {
  Put(p, "&");
  return Inner(p, obj, verb);
}

template <class T>
Arg PointerArg(const T* ptr) {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_void_v<U> || std::is_function_v<U>) {
    Arg a{};
    a.kind = Kind::kPointer;
    a.p = reinterpret_cast<const void*>(ptr);
    return a;
  } else {
    if (ptr != nullptr) {
      if constexpr (HasError<U> || HasString<U> || std::is_same_v<U, zr::Error>) return MakeArg(*ptr);
      if constexpr (MapLike<U> && !StringLike<U>) {
        Arg a{};
        a.kind = Kind::kCustom;
        a.p = ptr;
        a.fn = &PrintRef<U, &PrintMap<U>>;
        return a;
      } else if constexpr (Range<U> && !StringLike<U> && !ByteBlock<U>) {
        Arg a{};
        a.kind = Kind::kCustom;
        a.p = ptr;
        a.fn = &PrintRef<U, &PrintList<U>>;
        return a;
      }
    }
    Arg a{};
    a.kind = Kind::kPointer;
    a.p = ptr;
    a.sub = (HasError<U> || HasString<U> || std::is_same_v<U, zr::Error>) ? 1 : 0;
    return a;
  }
}

template <class T>
Arg MakeArg(const T& v) {
  using U = std::remove_cv_t<T>;
  Arg a{};
  a.name = &TypeName<U>;
  if constexpr (std::is_same_v<U, bool>) {
    a.kind = Kind::kBool;
    a.b = v;
  } else if constexpr (CharType<U>) {
    a.kind = Kind::kInt;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<U>) {
    if constexpr (std::is_signed_v<U>) {
      a.kind = Kind::kInt;
      a.i = v;
    } else {
      a.kind = Kind::kUint;
      a.u = v;
    }
  } else if constexpr (std::is_floating_point_v<U>) {
    a.kind = std::is_same_v<U, float> ? Kind::kFloat32 : Kind::kFloat64;
    a.f = static_cast<double>(v);
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    a.kind = Kind::kNil;
  } else if constexpr (std::is_same_v<U, zr::Error>) {
    a.kind = Kind::kError;
    a.p = v.Text().data();
    a.n = v.Text().size();
  } else if constexpr (ChronoDuration<U>) {
    a.kind = Kind::kDuration;
    a.i = std::chrono::duration_cast<Duration>(v).count();
  } else if constexpr (std::is_same_v<U, std::byte>) {
    a.kind = Kind::kUint;
    a.u = static_cast<uint64_t>(v);
  } else if constexpr (std::is_array_v<U> && (std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char> ||
                                              std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char8_t>)) {
    // A char array prints up to its first NUL, never past its end.
    size_t n = 0;
    while (n < std::extent_v<U> && v[n] != 0) n++;
    a.kind = Kind::kString;
    a.p = v;
    a.n = n;
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    if (v == nullptr) {
      a.kind = Kind::kNil;
    } else {
      std::string_view s(v);
      a.kind = Kind::kString;
      a.p = s.data();
      a.n = s.size();
    }
  } else if constexpr (StringLike<U>) {
    std::string_view s(v);
    a.kind = Kind::kString;
    a.p = s.data();
    a.n = s.size();
  } else if constexpr (HasError<U> || HasString<U> || HasAdlString<U>) {
    a.kind = Kind::kCustom;
    a.p = &v;
    a.fn = &PrintStringer<U>;
    if constexpr (std::is_enum_v<U>) {
      // Under number verbs a named integer prints as its value.
      using I = std::underlying_type_t<U>;
      a.n = static_cast<size_t>(static_cast<I>(v));
      a.sub = std::is_signed_v<I> ? 1 : 2;
    }
  } else if constexpr (std::is_enum_v<U>) {
    Arg b = MakeArg(static_cast<std::underlying_type_t<U>>(v));
    b.name = &TypeName<U>;
    return b;
  } else if constexpr (std::is_pointer_v<U>) {
    Arg b = PointerArg(v);
    if (b.kind == Kind::kPointer) b.name = &TypeName<U>;
    return b;
  } else if constexpr (SmartPointer<U>) {
    Arg b = PointerArg(v.get());
    if (b.kind == Kind::kPointer) b.name = &TypeName<U>;
    return b;
  } else if constexpr (Optional<U>) {
    if (v.has_value()) return MakeArg(*v);
    a.kind = Kind::kPointer;
    a.p = nullptr;
  } else if constexpr (ByteBlock<U>) {
    a.kind = Kind::kBytes;
    if constexpr (std::is_array_v<U>) {
      a.p = v;
      a.n = std::extent_v<U>;
    } else {
      a.p = v.data();
      a.n = v.size();
    }
  } else if constexpr (MapLike<U>) {
    a.kind = Kind::kCustom;
    a.p = &v;
    a.fn = &PrintMap<U>;
  } else if constexpr (Range<U>) {
    a.kind = Kind::kCustom;
    a.p = &v;
    a.fn = &PrintList<U>;
  } else {
    static_assert(kAlwaysFalse<U>, "gofmt: this type cannot be printed");
  }
  return a;
}

}  // namespace detail

// Appends to out what Sprintf would return (no allocation beyond out's own growth).
template <class... A>
void Appendf(std::string& out, std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    detail::Format(out, format, nullptr, 0);
  } else {
    const detail::Arg a[] = {detail::MakeArg(args)...};
    detail::Format(out, format, a, sizeof...(A));
  }
}

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  std::string out;
  out.reserve(format.size() + 16 * sizeof...(A));
  Appendf(out, format, args...);
  return out;
}

// Go's Print: operands in %v, a blank between two operands when neither is a string.
template <class... A>
void Append(std::string& out, const A&... args) {
  if constexpr (sizeof...(A) > 0) {
    const detail::Arg a[] = {detail::MakeArg(args)...};
    detail::Print(out, a, sizeof...(A));
  }
}

template <class... A>
std::string Sprint(const A&... args) {
  std::string out;
  Append(out, args...);
  return out;
}

// Go's Println: operands in %v, blanks between all of them, a trailing newline.
template <class... A>
void Appendln(std::string& out, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    out += '\n';
  } else {
    const detail::Arg a[] = {detail::MakeArg(args)...};
    detail::Println(out, a, sizeof...(A));
  }
}

template <class... A>
std::string Sprintln(const A&... args) {
  std::string out;
  Appendln(out, args...);
  return out;
}

}  // namespace zr::platform::gofmt
