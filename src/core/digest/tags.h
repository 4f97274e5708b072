#pragma once
// Comment tags: name-value pairs taken out of statement comments such as /* app=billing */.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/flags.h"

namespace zr::core::digest {

// One comment tag; both texts are already normalised.
struct Tag {
  std::string Name;
  std::string Value;
  bool operator==(const Tag&) const = default;
};

struct TagHash {
  size_t operator()(const Tag& t) const noexcept {
    const size_t h = std::hash<std::string_view>{}(t.Name);
    return h ^ (std::hash<std::string_view>{}(t.Value) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

// Result of skipDashStarComment.
struct CommentScan {
  int64_t length;     // bytes consumed: the comment, its "*/" and the blanks after it
  bool blankFollows;  // at least one blank followed "*/"
};

class TagLists;

// s[0..n) starts at a comment's opening "/*". Appends the tags that lists admits to tags and,
// under keep_comments, the comment text to comments. nested makes inner "/*" ... "*/" pairs part
// of the comment.
CommentScan skipDashStarComment(const TagLists& lists, uint8_t* s, int64_t n, std::vector<Tag>& tags, uint8_t nameValue,
                                uint8_t pair, SqlDigestFlags flags, std::string& comments, bool nested);

// Normalises a tag name or value in place; returns the length of the normalised prefix.
int64_t digestValue(uint8_t* v, int64_t n, bool aggressive);

}  // namespace zr::core::digest

template <>
struct std::hash<zr::core::digest::Tag> {
  size_t operator()(const zr::core::digest::Tag& t) const noexcept { return zr::core::digest::TagHash{}(t); }
};
