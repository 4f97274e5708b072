// The usage text and the help JSON of the option set.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "platform/gofmt/gofmt.h"
#include "platform/gofmt/strconv.h"

namespace zr::config {
namespace {

// Width in runes of the default column; a longer head moves the usage text to the next line,
// indented by this many spaces.
constexpr size_t kHeadWidth = 30;

// Counts UTF-8 runes, not bytes, so a head with multi-byte characters still lines up; a string
// already at or past width is left unchanged.
void PadRunes(std::string& s, size_t width) {
  const size_t n = platform::gofmt::RuneCount(s);
  if (n < width) s.append(width - n, ' ');
}

void Write(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushing makes the whole text reach stdout before Usage returns.
  std::fflush(stdout);
}

}  // namespace

std::string Config::UsageText(bool all) {
  MakeSet();
  std::string out = platform::gofmt::Sprintf("%s is %s\n\n", Name, Synopsis);
  std::vector<const platform::flag::Flag*> shown;
  // Flags are collected once so both tables list the same flags in the same order.
  flags_->VisitAll([&](const platform::flag::Flag& f) {
    if (all || !IsHidden(f.Name)) shown.push_back(&f);
  });
  for (const auto* f : shown) {
    // The first table shows the registered default; e.g. "  -max-conn=\"8000\"" is 18 runes,
    // padded with 12 spaces to 30 before the usage.
    std::string head = "  -" + f->Name + "=" + platform::gofmt::Quote(f->DefValue);
    if (platform::gofmt::RuneCount(head) <= kHeadWidth) {
      PadRunes(head, kHeadWidth);
    } else {
      head += "\n" + std::string(kHeadWidth, ' ');
    }
    out += head + " " + f->Usage + "\n";
  }
  out += "\n  Flag                         Current value\n--------------------------------------------\n";
  for (const auto* f : shown) {
    std::string name = f->Name;
    // 27 runes plus the "  -" prefix and one space put each value in the same column as the usage
    // texts above.
    PadRunes(name, 27);
    // The second table shows the current value after parsing (max-conn "10" in the tests), with
    // sensitive names replaced; the placeholder is quoted like any value.
    const std::string value = sensitive_.contains(f->Name) ? "<sensitive>" : f->Val->String();
    out += "  -" + name + " " + platform::gofmt::Quote(value) + "\n";
  }
  return out;
}

std::string Config::UsageJSONText(bool all, bool indent) {
  MakeSet();
  // ordered_json keeps keys in insertion order, so the output reads name, version, synopsis,
  // buildVersion, options.
  nlohmann::ordered_json doc;
  doc["name"] = Name;
  doc["version"] = Version.String();
  if (!Synopsis.empty()) doc["synopsis"] = Synopsis;
  doc["buildVersion"] = BuildVersion;
  auto options = nlohmann::ordered_json::array();
  flags_->VisitAll([&](const platform::flag::Flag& f) {
    const bool hidden = IsHidden(f.Name);
    if (hidden && !all) return;
    nlohmann::ordered_json o;
    o["name"] = f.Name;
    o["description"] = f.Usage;
    o["default"] = f.DefValue;
    // scope appears only in the full listing, the only one that includes hidden flags.
    if (all) o["scope"] = hidden ? "hidden" : "public";
    options.push_back(std::move(o));
  });
  doc["options"] = std::move(options);
  // -1 gives one compact line, 2 an indented one; non-ASCII text is written as is, and invalid
  // UTF-8 becomes the replacement character instead of throwing.
  return doc.dump(indent ? 2 : -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

void Config::Usage(bool all) { Write(UsageText(all)); }

void Config::UsageJSON(bool all, bool indent) { Write(UsageJSONText(all, indent)); }

}  // namespace zr::config
