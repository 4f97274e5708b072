/*
 * Parses and shows the basic kinds for BasicValue, and keeps the flag set's records. Registered
 * flags live in formal_, a map keyed by name. Names given a value by Parse or Set go into actual_,
 * so Visit and VisitAll walk them in lexical order. Parse copies the arguments into args_ and
 * calls ParseOne until it finds no flag or gets an error; each flag taken is erased from the
 * front, so args_ ends as the unparsed rest. Aliases groups names by the variable their values
 * write, and IsOptionSet relies on that.
 */
#include "platform/flag/flag.h"

#include "platform/gofmt/gofmt.h"
#include "platform/gofmt/strconv.h"
#include "platform/panic.h"
#include "platform/strconv/strconv.h"

namespace zr::platform::flag {
namespace {

// Go's flag package reports number refusals with these two texts.
Error NumError(strconv::NumError e) {
  // Only kRange gets its own text; every other refusal reads "parse error". So
  // "99999999999999999999" for a 64-bit int gives "value out of range".
  return Error(e == strconv::NumError::kRange ? "value out of range" : "parse error");
}

}  // namespace

template <Basic T>
Status BasicValue<T>::Set(std::string_view text) {
  // Each branch is compiled only for its T. The double branch must stay ahead of the is_signed_v
  // test, which is also true for double. Every branch parses into a local first, so a refused text
  // leaves *p_ as it was.
  if constexpr (std::same_as<T, bool>) {
    auto v = strconv::ParseBool(text);
    if (!v) return Err(NumError(v.error()));
    *p_ = *v;
  } else if constexpr (std::same_as<T, std::string>) {
    p_->assign(text);
  } else if constexpr (std::same_as<T, double>) {
    auto v = strconv::ParseFloat(text);
    if (!v) return Err(NumError(v.error()));
    *p_ = *v;
  } else if constexpr (std::same_as<T, Duration>) {
    auto v = gofmt::ParseDuration(text);
    if (!v) return Err("parse error");
    *p_ = *v;
  } else if constexpr (std::is_signed_v<T>) {
    // Base 0 lets the prefix pick the base: "0x10" gives 16 and "017" gives 15. A bit size of
    // sizeof(T)*8 makes the parser refuse what T can't hold, so the cast below never narrows; a
    // 32-bit int refuses "2147483648" as out of range.
    auto v = strconv::ParseInt(text, 0, sizeof(T) * 8);
    if (!v) return Err(NumError(v.error()));
    *p_ = static_cast<T>(*v);
  } else {
    // A sign is refused here: "-1" is a parse error, not a range error.
    auto v = strconv::ParseUint(text, 0, sizeof(T) * 8);
    if (!v) return Err(NumError(v.error()));
    *p_ = static_cast<T>(*v);
  }
  return {};
}

template <Basic T>
std::string BasicValue<T>::String() const {
  if constexpr (std::same_as<T, bool>) {
    return *p_ ? "true" : "false";
  } else if constexpr (std::same_as<T, std::string>) {
    return *p_;
  } else if constexpr (std::same_as<T, double>) {
    // The shortest text that reads back to the same double: 1.0 shows as "1" and 1e6 as "1e+06".
    return gofmt::FormatFloat(*p_, 'g', -1, 64);
  } else if constexpr (std::same_as<T, Duration>) {
    // An hour shows as "1h0m0s".
    return gofmt::FormatDuration(*p_);
  } else {
    return std::to_string(*p_);
  }
}

// The header declares these as extern templates, so each kind in Basic needs its instantiation
// here.
template class BasicValue<bool>;
template class BasicValue<std::string>;
template class BasicValue<double>;
template class BasicValue<Duration>;
template class BasicValue<int>;
template class BasicValue<long>;
template class BasicValue<long long>;
template class BasicValue<unsigned>;
template class BasicValue<unsigned long>;
template class BasicValue<unsigned long long>;

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::Var(Value& value, std::string_view name, std::string_view usage) {
  // The panic names the set when it has a name: set "prog" redefining "a" gives "prog flag
  // redefined: a".
  if (formal_.contains(name)) {
    throw Panic(name_.empty() ? "flag redefined: " + std::string(name)
                              : name_ + " flag redefined: " + std::string(name));
  }
  // DefValue is taken now and never updated, so it keeps the text from before any Set. Val is a
  // raw pointer, so value must outlive the set.
  formal_.emplace(std::string(name), Flag{std::string(name), std::string(usage), &value, value.String()});
}

void FlagSet::Own(std::unique_ptr<Value> v, std::string_view name, std::string_view usage) {
  // Var runs first, so if it panics, v is still held by the unique_ptr and freed. After that,
  // owned_ keeps the value alive for Flag::Val.
  Var(*v, name, usage);
  owned_.push_back(std::move(v));
}

Error InvalidValue(const Flag& f, std::string_view text, const Error& why) {
  if (f.Val->IsBoolFlag()) return Error(gofmt::Sprintf("invalid boolean value %q for -%s: %v", text, f.Name, why));
  return Error(gofmt::Sprintf("invalid value %q for flag -%s: %v", text, f.Name, why));
}

zr::expected<bool, Error> FlagSet::ParseOne() {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  // A lone "-" or any argument that isn't a flag stops parsing and stays in args_.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses++;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // After one or two minuses are stripped, "---i" leaves "-i" and "-=x" leaves "=x". This refusal
  // comes before the erase, so the argument stays in Args().
  if (name.empty() || name[0] == '-' || name[0] == '=') return Err("bad flag syntax: " + s);

  // From here on the argument is consumed even if a later step fails: "-b=" "x" gives an error yet
  // leaves only "x".
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // Only the first "=" splits: "-s=a=b" sets s to "a=b". "-s=" gives an empty value, and has_value
  // tells that apart from no value.
  if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) return Err("flag provided but not defined: -" + name);
  const Flag& f = it->second;
  // A bool flag never takes the next argument: "-b" "x" sets b true and leaves "x".
  if (f.Val->IsBoolFlag()) {
    if (has_value) {
      if (auto st = f.Val->Set(value); !st) return Err(InvalidValue(f, value, st.error()));
    } else if (auto st = f.Val->Set("true"); !st) {
      return Err(gofmt::Sprintf("invalid boolean flag %s: %v", name, st.error()));
    }
  } else {
    // Any next argument becomes the value, even one starting with a minus: "--s" "-x" sets s to
    // "-x".
    if (!has_value && !args_.empty()) {
      value = args_.front();
      args_.erase(args_.begin());
      has_value = true;
    }
    if (!has_value) return Err("flag needs an argument: -" + name);
    if (auto st = f.Val->Set(value); !st) return Err(InvalidValue(f, value, st.error()));
  }
  // Recorded only after a successful Set, so refused values never show in Visit or IsSet.
  actual_.insert(name);
  return true;
}

Status FlagSet::Parse(std::span<const std::string> args) {
  // Set even when parsing fails. args_ is replaced, which drops whatever an earlier Parse left;
  // after an error it keeps what was not yet consumed.
  parsed_ = true;
  args_.assign(args.begin(), args.end());
  while (true) {
    auto r = ParseOne();
    if (!r) return Err(r.error());
    if (!*r) return {};
  }
}

// Unlike Parse, this returns the value's refusal bare, without InvalidValue's wording: just "parse
// error".
Status FlagSet::Set(std::string_view name, std::string_view text) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Err("no such flag -" + std::string(name));
  if (auto st = it->second.Val->Set(text); !st) return st;
  actual_.insert(std::string(name));
  return {};
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

std::vector<std::string> FlagSet::Aliases(std::string_view name) const {
  std::vector<std::string> out;
  const Flag* f = Lookup(name);
  if (!f) return out;
  // Names come out sorted because formal_ is a map, and name matches its own target, so it is
  // included.
  for (const auto& [n, other] : formal_) {
    if (other.Val->Target() == f->Val->Target()) out.push_back(n);
  }
  return out;
}

bool FlagSet::IsOptionSet(std::string_view name) const {
  // True when any name sharing the variable is in actual_. An unknown name has no aliases and
  // gives false.
  for (const auto& n : Aliases(name)) {
    if (actual_.contains(n)) return true;
  }
  return false;
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  // Names enter actual_ only after being found in formal_, so this find always succeeds.
  for (const auto& name : actual_) fn(formal_.find(name)->second);
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, f] : formal_) fn(f);
}

}  // namespace zr::platform::flag
