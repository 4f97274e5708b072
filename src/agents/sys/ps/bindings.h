#pragma once
// The server addresses the agent watches: normalised bind texts, optionally inside the network
// namespace of a named container ("HN=<12 hex digits>" or "LX=<name>").
//
// Textual form: the binds joined with ","; with a namespace, "<namespace>@(<binds>)". A missing
// value (null) prints as the empty text and is a valid argument of String, Equal and Contains.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wirenet/bind.h"

namespace zr::agents::sys::ps {

class Bindings;
using BindingsPtr = std::shared_ptr<const Bindings>;

class Bindings {
 public:
  Bindings(std::vector<std::string> binds, std::string ns) : bind_(std::move(binds)), namespace_(std::move(ns)) {}

  std::string String() const;
  // The binds joined with ",", without the namespace.
  std::string GetBinds() const;
  const std::vector<std::string>& GetRawBinds() const { return bind_; }
  const std::string& GetNamespace() const { return namespace_; }
  // Whether a bind is a bracketed IPv6 form.
  bool RequiresIPv6() const;

 private:
  std::vector<std::string> bind_;
  std::string namespace_;
};

BindingsPtr NewBindings(std::vector<std::string> binds, std::string ns);

// "<binds>" or "<namespace>@(<binds>)"; null on any failure, including one bind that does not
// normalise. With resolve, host names give one bind per address and the list is sorted.
BindingsPtr ParseBindings(std::string_view text, bool resolve);
BindingsPtr ParseBindings(std::string_view text, bool resolve, const wirenet::Resolver& resolver);

// Every piece normalised (GetBindStr, or with resolve GetOrResolveBindStr), in input order; none
// when a piece yields nothing. With resolve the list is sorted byte-wise.
std::optional<std::vector<std::string>> sanitizedBinds(const std::vector<std::string>& pieces, bool resolve,
                                                       const wirenet::Resolver* resolver = nullptr);

std::string String(const BindingsPtr& b);
// The texts are identical (two nulls are equal).
bool Equal(const BindingsPtr& a, const BindingsPtr& b);
// Whether receiver covers other: same namespace and, with more binds, every bind of other among
// its own; with as many binds, Equal.
bool Contains(const BindingsPtr& receiver, const BindingsPtr& other);

}  // namespace zr::agents::sys::ps
