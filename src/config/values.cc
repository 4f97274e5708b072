/*
 * Implements the two option value types: StringChoose accepts only exact words of its map and
 * reports the chosen word's integer, and StringSlice splits a comma-separated text into its
 * non-empty parts. Both reject bad text without changing their current value.
 */
#include "config/values.h"

#include "platform/panic.h"

namespace zr::config {

StringChoose::StringChoose(std::map<std::string, int64_t> options, std::string choice)
    : options_(std::move(options)), choice_(std::move(choice)) {}

Status StringChoose::Set(std::string_view text) {
  auto it = options_.find(std::string(text));
  if (it == options_.end()) return Err("value not allowed");
  // The stored map key becomes the choice, so it does not depend on the caller's text buffer.
  choice_ = it->first;
  return {};
}

int64_t StringChoose::Int() const {
  auto it = options_.find(choice_);
  // Only a choice missing from the map, possible through the raw constructor, yields 0.
  return it == options_.end() ? 0 : it->second;
}

StringChoose NewStringChoose(std::string def, std::initializer_list<std::string> others) {
  std::map<std::string, int64_t> words{{def, 0}};
  // emplace ignores a word already present, so repeating the default keeps one entry.
  for (const auto& w : others) words.emplace(w, 0);
  return StringChoose(std::move(words), std::move(def));
}

StringChoose NewStringChooseMap(std::map<std::string, int64_t> words, std::string def) {
  if (!words.contains(def)) throw Panic("Invalid StringChoose map default option [" + def + "]");
  return StringChoose(std::move(words), std::move(def));
}

Status StringSlice::Set(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Worked example ",a,,b,": spans from start 1 and 4 give "a" and "b", the empty spans at 0, 3
  // and 6 are skipped, and start then reaches 7, past size 6, ending the loop; an empty text runs
  // once and yields no part.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > start) parts.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  // Checking before assigning leaves items_ untouched on failure.
  if (parts.empty()) return Err("empty list");
  items_ = std::move(parts);
  return {};
}

std::string StringSlice::String() const {
  std::string out;
  for (size_t i = 0; i < items_.size(); i++) {
    if (i) out += ',';
    out += items_[i];
  }
  return out;
}

}  // namespace zr::config
