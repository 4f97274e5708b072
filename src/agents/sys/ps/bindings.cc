/*
 * Parses, prints, and compares sets of normalised bind addresses, optionally tagged with a
 * namespace. Parse splits off the "<namespace>@(...)" wrapper, normalises each comma-separated
 * piece through sanitizedBinds, and wraps the result in a shared immutable Bindings. Equality is
 * textual, through String, and Contains builds on it.
 */
#include "agents/sys/ps/bindings.h"

#include <algorithm>

#include "platform/strings/strings.h"

namespace zr::agents::sys::ps {

std::string Bindings::String() const {
  if (namespace_.empty()) return GetBinds();
  return namespace_ + "@(" + GetBinds() + ")";
}

std::string Bindings::GetBinds() const { return platform::strings::Join(bind_, ","); }

bool Bindings::RequiresIPv6() const {
  // Only the first character is checked: a bind starting with '[' counts as IPv6.
  return std::any_of(bind_.begin(), bind_.end(), [](const std::string& b) { return !b.empty() && b[0] == '['; });
}

BindingsPtr NewBindings(std::vector<std::string> binds, std::string ns) {
  return std::make_shared<const Bindings>(std::move(binds), std::move(ns));
}

std::optional<std::vector<std::string>> sanitizedBinds(const std::vector<std::string>& pieces, bool resolve,
                                                       const wirenet::Resolver* resolver) {
  std::vector<std::string> out;
  for (const auto& p : pieces) {
    // Without resolve, each piece maps to exactly one bind, and input order and duplicates are
    // kept.
    if (!resolve) {
      std::string b = wirenet::GetBindStr(p);
      if (b.empty()) return std::nullopt;
      out.push_back(std::move(b));
      continue;
    }
    // With no resolver given, the lookup is GetOrResolveBindStr's own.
    auto list = resolver ? wirenet::GetOrResolveBindStr(p, *resolver) : wirenet::GetOrResolveBindStr(p);
    if (list.empty()) return std::nullopt;
    out.insert(out.end(), list.begin(), list.end());
  }
  // Resolved lists are sorted so that the same addresses print the same text whatever the lookup
  // order.
  if (resolve) std::sort(out.begin(), out.end());
  return out;
}

namespace {

BindingsPtr Parse(std::string_view text, bool resolve, const wirenet::Resolver* resolver) {
  std::string ns;
  std::string_view list = text;
  if (text.find('@') != std::string_view::npos) {
    auto pieces = platform::strings::Split(text, "@(");
    if (pieces.size() != 2 || pieces[0].empty()) return nullptr;
    if (pieces[1].size() < 2 || pieces[1].back() != ')') return nullptr;
    ns = std::string(pieces[0]);
    list = text.substr(pieces[0].size() + 2, pieces[1].size() - 1);
  }
  const auto pieces = platform::strings::Split(list, ",");
  auto binds = sanitizedBinds(std::vector<std::string>(pieces.begin(), pieces.end()), resolve, resolver);
  // A list that fails to normalise, or one with no binds, gives null rather than an empty
  // Bindings.
  if (!binds || binds->empty()) return nullptr;
  return NewBindings(std::move(*binds), std::move(ns));
}

}  // namespace

BindingsPtr ParseBindings(std::string_view text, bool resolve) { return Parse(text, resolve, nullptr); }

BindingsPtr ParseBindings(std::string_view text, bool resolve, const wirenet::Resolver& resolver) {
  return Parse(text, resolve, &resolver);
}

std::string String(const BindingsPtr& b) { return b ? b->String() : std::string(); }

// The namespace is part of the compared text, and so is the order of the binds.
bool Equal(const BindingsPtr& a, const BindingsPtr& b) { return String(a) == String(b); }

bool Contains(const BindingsPtr& receiver, const BindingsPtr& other) {
  // Two nulls contain each other, while a null and a value never do, in either direction.
  if (!receiver || !other) return !receiver && !other;
  if (receiver->GetNamespace() != other->GetNamespace()) return false;
  const auto& mine = receiver->GetRawBinds();
  const auto& theirs = other->GetRawBinds();
  if (mine.size() < theirs.size()) return false;
  // With as many binds the texts must match, so {a,b} does not contain {b,a}.
  if (mine.size() == theirs.size()) return Equal(receiver, other);
  // Framing each bind in '|' makes only whole entries match: "|ab|c|" has no "|a|".
  const std::string joined = "|" + platform::strings::Join(mine, "|") + "|";
  for (const auto& b : theirs) {
    if (joined.find("|" + b + "|") == std::string::npos) return false;
  }
  return true;
}

}  // namespace zr::agents::sys::ps
