/*
 * Reads version texts into a canonical "a.b.c" form and orders them. NewGeneric keeps the leading
 * run of digits and dots, reads up to three dot-separated parts of at most 9999 each, and rebuilds
 * the text with any missing part as 0. Padded zero-pads each part to a fixed width, so that
 * Compare can order versions by plain string comparison.
 */
#include "core/version/version.h"

#include <array>
#include <charconv>

namespace zr::core::version {
namespace {

constexpr int kMaxPart = 9999;

// Reads the three parts back from a text NewGeneric made.
std::array<int, 3> Parts(std::string_view text) {
  // A part the text lacks stays 0.
  std::array<int, 3> parts{};
  size_t i = 0;
  for (int& p : parts) {
    size_t end = text.find('.', i);
    if (end == std::string_view::npos) end = text.size();
    std::from_chars(text.data() + i, text.data() + end, p);
    i = end + 1;
  }
  return parts;
}

}  // namespace

Result<Version> NewGeneric(std::string_view text) {
  // Stops at the first byte that is neither a digit nor a dot, so "1.2.3-rc1" is read as "1.2.3".
  const std::string_view cut = text.substr(0, text.find_first_not_of("0123456789."));
  const auto invalid = [&] { return Err("invalid version string '" + std::string(cut) + "'"); };
  std::array<int, 3> parts{};
  size_t i = 0;
  for (int k = 0; k < 3 && i <= cut.size(); ++k) {
    size_t end = cut.find('.', i);
    if (end == std::string_view::npos) end = cut.size();
    const std::string_view part = cut.substr(i, end - i);
    int value = 0;
    const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // Rejects an empty part (as in "", "1." or "1..2"), a number that does not fit in an int, and
    // any part over 9999.
    if (part.empty() || ec != std::errc() || ptr != part.data() + part.size() || value > kMaxPart) {
      return invalid();
    }
    parts[k] = value;
    i = end + 1;
  }
  // The parts are rebuilt from their numbers, so "01.2" becomes "1.2.0".
  return Version(std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]));
}

std::string Version::Padded(int width) const {
  // A width of zero or less falls back to 4.
  if (width <= 0) width = 4;
  std::string out;
  for (int p : Parts(text_)) {
    const std::string digits = std::to_string(p);
    if (!out.empty()) out += '.';
    // A part already as wide as width is kept whole. With width 4, "1.2.0" pads to
    // "0001.0002.0000".
    if (digits.size() < static_cast<size_t>(width)) out.append(width - digits.size(), '0');
    out += digits;
  }
  return out;
}

int Compare(const Version& a, const Version& b) {
  // Every part is at most 9999, so four digits each make string order match numeric order: "0009"
  // sorts before "0010".
  const int c = a.Padded(4).compare(b.Padded(4));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace zr::core::version
