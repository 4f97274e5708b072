#pragma once
// Go's strings.Split, strings.Join and strings.TrimSpace for the text rules that are written in
// their terms, and text-keyed hash containers that look keys up by view.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zr::platform::strings {

// Hashes std::string keys and string_view probes alike, so a lookup by view copies nothing.
struct TransparentHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using StringMap = std::unordered_map<std::string, V, TransparentHash, std::equal_to<>>;
using StringSet = std::unordered_set<std::string, TransparentHash, std::equal_to<>>;

// The pieces of s around every sep (sep not empty); one piece, s itself, when sep does not
// occur. Empty pieces are kept. The views point into s.
inline std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (size_t i; (i = s.find(sep)) != std::string_view::npos; s.remove_prefix(i + sep.size())) {
    out.push_back(s.substr(0, i));
  }
  out.push_back(s);
  return out;
}

// s without the white space at either end, as Go's strings.TrimSpace: the ASCII blanks and every
// other Unicode White_Space character (U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000) in UTF-8. A byte that is not valid UTF-8 is not white space. The view
// points into s.
std::string_view TrimSpace(std::string_view s);

// s without the bytes of cutset at either end, as Go's strings.Trim with an ASCII cutset. The view
// points into s.
inline std::string_view Trim(std::string_view s, std::string_view cutset) {
  const size_t b = s.find_first_not_of(cutset);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(cutset) - b + 1);
}

// The six ASCII blanks of the C locale's isspace: space, \t, \n, \v, \f and \r.
inline constexpr std::string_view kASCIISpace = " \t\n\v\f\r";

// s without ASCII white space at either end; other bytes, UTF-8 white space included, stay.
inline std::string_view TrimASCIISpace(std::string_view s) { return Trim(s, kASCIISpace); }

template <class Texts>
std::string Join(const Texts& parts, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& p : parts) {
    if (!first) out += sep;
    out += p;
    first = false;
  }
  return out;
}

}  // namespace zr::platform::strings
