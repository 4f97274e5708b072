#include "platform/json/bounded.h"

namespace zr::platform::json {
namespace {

// nlohmann's document builder, reporting errors instead of throwing them.
struct Builder : nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
  explicit Builder(nlohmann::json& j) : nlohmann::detail::json_sax_dom_parser<nlohmann::json>(j, false) {}
};

}  // namespace

Result<nlohmann::json> ParseBounded(std::string_view text, const Limits& limits, Extent extent) {
  nlohmann::json doc;
  Builder builder(doc);
  if (auto st = SaxParseBounded(text, builder, limits, extent); !st) return unexpected<Error>(st.error());
  return doc;
}

}  // namespace zr::platform::json
