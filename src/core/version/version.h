#pragma once
// Dotted version numbers such as the kernel release: three decimal parts, each 0 to 9999.
#include <string>
#include <string_view>

#include "platform/error.h"

namespace zr::core::version {

class Version {
 public:
  // The text "%d.%d.%d".
  const std::string& String() const { return text_; }
  // The three parts zero-padded to width (4 when width is not above 0), joined by ".".
  std::string Padded(int width = 0) const;
  bool operator==(const Version&) const = default;

 private:
  friend Result<Version> NewGeneric(std::string_view text);
  explicit Version(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A version from the leading digits-and-dots of text: "4.15.0-1052-aws" gives 4.15.0, "5.4" gives
// 5.4.0; parts after the third are ignored. An empty, oversized or non-numeric part is an error.
Result<Version> NewGeneric(std::string_view text);

// -1, 0 or 1 as a is lower than, equal to or higher than b.
int Compare(const Version& a, const Version& b);

}  // namespace zr::core::version
