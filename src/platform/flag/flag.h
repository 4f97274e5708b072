#pragma once
// Command-line flags with the semantics of Go's flag package: "-name=value", "-name value" or
// "--name ..."; a bool flag given alone is true and takes another value only after "=";
// parsing stops at the first argument that is not a flag (or after "--"). A flag set never
// prints anything: every problem comes back as an error with Go's texts.
//
// Unlike Go's values, a value that refuses a text leaves its variable as it was.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/error.h"

namespace zr::platform::flag {

// An option value: the parser hands it texts and shows its current text.
class Value {
 public:
  virtual ~Value() = default;
  virtual Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // A bool flag needs no argument on the command line.
  virtual bool IsBoolFlag() const { return false; }
  // The variable the value writes. Two flags with one target are two names of one option.
  virtual const void* Target() const { return this; }
};

using Duration = std::chrono::nanoseconds;

// The variable kinds a flag can be bound to directly.
template <class T>
concept Integer = std::same_as<T, int> || std::same_as<T, long> || std::same_as<T, long long> ||
    std::same_as<T, unsigned> || std::same_as<T, unsigned long> || std::same_as<T, unsigned long long>;
template <class T>
concept Basic = std::same_as<T, bool> || std::same_as<T, std::string> || std::same_as<T, double> ||
    std::same_as<T, Duration> || Integer<T>;

// A value over a variable of a basic kind, read and shown as Go's flag package does.
template <Basic T>
class BasicValue final : public Value {
 public:
  explicit BasicValue(T* p) : p_(p) {}
  Status Set(std::string_view text) override;
  std::string String() const override;
  bool IsBoolFlag() const override { return std::same_as<T, bool>; }
  const void* Target() const override { return p_; }

 private:
  T* p_;
};

struct Flag {
  std::string Name;
  std::string Usage;
  Value* Val = nullptr;
  std::string DefValue;  // the value's text when it was registered
};

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& Name() const { return name_; }

  // Registers value (owned by the caller) under name. A name registered twice is a programming
  // error: panic "<set> flag redefined: <name>".
  void Var(Value& value, std::string_view name, std::string_view usage);
  // Binds a variable of a basic kind; its current value is the default.
  template <Basic T>
  void Bind(T* p, std::string_view name, std::string_view usage) {
    Own(std::make_unique<BasicValue<T>>(p), name, usage);
  }
  // Go's BoolVar, IntVar, DurationVar ...: sets *p to value, then binds it.
  template <Basic T>
  void Var(T* p, std::string_view name, std::type_identity_t<T> value, std::string_view usage) {
    *p = std::move(value);
    Bind(p, name, usage);
  }

  // Parses arguments (without the program name). The first error ends parsing and is returned.
  Status Parse(std::span<const std::string> args);
  bool Parsed() const { return parsed_; }
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // Sets one flag by name: "no such flag -<name>" for an unknown name, or the value's refusal.
  Status Set(std::string_view name, std::string_view text);
  const Flag* Lookup(std::string_view name) const;

  // Whether this very name has been set (by Parse or Set).
  bool IsSet(std::string_view name) const { return actual_.contains(std::string(name)); }
  // Whether the option behind name has been set under any of its names.
  bool IsOptionSet(std::string_view name) const;
  // The names bound to the same variable as name, name included, in lexical order.
  std::vector<std::string> Aliases(std::string_view name) const;

  // The flags that have been set, or all flags, in lexical order of their names.
  void Visit(const std::function<void(const Flag&)>& fn) const;
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

 private:
  void Own(std::unique_ptr<Value> v, std::string_view name, std::string_view usage);
  // Parses one flag off the front of args_: true when one was taken.
  zr::expected<bool, Error> ParseOne();

  std::string name_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::set<std::string, std::less<>> actual_;
  std::vector<std::unique_ptr<Value>> owned_;
  std::vector<std::string> args_;
  bool parsed_ = false;
};

// The error texts of a refused value, as the parser words them: "invalid value %q for flag -%s: %v",
// or for bool flags "invalid boolean value %q for -%s: %v".
Error InvalidValue(const Flag& f, std::string_view text, const Error& why);

extern template class BasicValue<bool>;
extern template class BasicValue<std::string>;
extern template class BasicValue<double>;
extern template class BasicValue<Duration>;
extern template class BasicValue<int>;
extern template class BasicValue<long>;
extern template class BasicValue<long long>;
extern template class BasicValue<unsigned>;
extern template class BasicValue<unsigned long>;
extern template class BasicValue<unsigned long long>;

}  // namespace zr::platform::flag
