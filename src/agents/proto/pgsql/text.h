#pragma once
// Small text helpers of the decoder: comment removal for SQL statement names, the normalisation
// of statement and portal names, and escaping of outside text for log lines.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/digest/unicode.h"

namespace zr::agents::proto::pgsql {

// Compacts buf in place: drops /* */ and "-- " comments, folds blank runs to one blank, lowers
// ASCII letters and drops a trailing blank. Quotes are not recognised. Returns the new length.
size_t removeComments(std::span<uint8_t> buf);

// Statement and portal names: white space trimmed at both ends (Unicode), then lower-cased
// (Unicode simple case mapping); invalid UTF-8 becomes U+FFFD, as the client's server would not
// accept it anyway.
std::string normalizeName(std::string_view name);
// The same, written into out (its buffer reused); name must not point into out.
void normalizeNonEmptyNameInto(std::string_view name, std::string& out);
// The normalised name: name itself when it is normal already (ASCII without upper-case letters
// and without blanks at its ends, as drivers name their statements), else written into buf.
inline std::string_view normalizedName(std::string_view name, std::string& buf) {
  bool plain = name.empty() || (uint8_t(name.front()) > ' ' && uint8_t(name.back()) > ' ');
  for (size_t i = 0; plain && i < name.size(); ++i)
    plain = uint8_t(name[i] - 'A') > 'Z' - 'A' && uint8_t(name[i]) < 0x80;
  if (plain) return name;
  normalizeNonEmptyNameInto(name, buf);
  return buf;
}
// The unnamed statement and portal, named by most Binds and Executes, cost no call.
inline void normalizeNameInto(std::string_view name, std::string& out) {
  if (name.empty()) {
    out.clear();
    return;
  }
  normalizeNonEmptyNameInto(name, out);
}

// Outside text for INFO-or-higher log lines: control characters (and DEL) written as \xNN so a
// crafted name cannot forge or split log lines.
std::string escapeControl(std::string_view text);

// Decodes one UTF-8 character at s[0..n) the way Go does: an invalid or truncated sequence, an
// overlong form or a surrogate gives U+FFFD with width 1. n must be at least 1.
inline size_t decodeRune(const uint8_t* s, size_t n, char32_t& r) {
  const core::digest::DecodedRune d = core::digest::DecodeRune(s, n);
  r = d.rune;
  return size_t(d.size);
}
inline constexpr char32_t kRuneError = 0xFFFD;

}  // namespace zr::agents::proto::pgsql
