#pragma once
// Option value types of the configuration library: a word from a closed set, a comma-separated
// list, and the version text.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/flag/flag.h"

namespace zr::config {

// A word from a closed set; each word carries an integer for the option's owner.
class StringChoose final : public platform::flag::Value {
 public:
  // choice must be a word of options (use NewStringChoose / NewStringChooseMap).
  StringChoose(std::map<std::string, int64_t> options, std::string choice);

  // A word of the set becomes the choice; any other text: "value not allowed", choice kept.
  Status Set(std::string_view text) override;
  std::string String() const override { return choice_; }
  int64_t Int() const;
  bool Is(std::string_view word) const { return choice_ == word; }

 private:
  std::map<std::string, int64_t> options_;
  std::string choice_;
};

// The default and the other words, each mapped to 0; the default is chosen.
StringChoose NewStringChoose(std::string def, std::initializer_list<std::string> others = {});
// A default that is not a word of the map panics "Invalid StringChoose map default option [<def>]".
StringChoose NewStringChooseMap(std::map<std::string, int64_t> words, std::string def);

// A comma-separated list: empty parts are left out, blanks stay part of the elements.
class StringSlice final : public platform::flag::Value {
 public:
  StringSlice() = default;
  StringSlice(std::initializer_list<std::string> items) : items_(items) {}
  explicit StringSlice(std::vector<std::string> items) : items_(std::move(items)) {}

  // Replaces the list. A text with no non-empty part is refused with "empty list" and the
  // list stays as it was, so a bad value from a lower source cannot empty it.
  Status Set(std::string_view text) override;
  std::string String() const override;

  const std::vector<std::string>& Values() const { return items_; }
  std::vector<std::string>& Values() { return items_; }
  bool operator==(const StringSlice& o) const { return items_ == o.items_; }

 private:
  std::vector<std::string> items_;
};

// The agent's version; its text is itself.
class Version {
 public:
  Version() = default;
  Version(std::string text) : text_(std::move(text)) {}  // NOLINT: a version is a text
  Version(const char* text) : text_(text) {}             // NOLINT
  const std::string& String() const { return text_; }
  bool operator==(const Version&) const = default;

 private:
  std::string text_;
};

}  // namespace zr::config
