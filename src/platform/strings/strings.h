#pragma once
// Go's strings.Split and strings.Join for the text rules that are written in their terms.
#include <string>
#include <string_view>
#include <vector>

namespace zr::platform::strings {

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
