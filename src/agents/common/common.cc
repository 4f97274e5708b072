/*
 * Path rewriting and client-address tagging for configured settings and metric names. CleanPath
 * reduces a slash-separated path to its shortest form. ReplacePathPart substitutes one
 * placeholder, then passes the result through CleanPath. ScrubOriginTag takes the host out of a
 * client address and hands it to the telemetry scrubber.
 */
#include "agents/common/common.h"

#include "core/telemetry/telemetry.h"

namespace zr::agents::common {

// The path is consumed one element at a time and the kept elements are stacked in parts. For
// example, "a/../../b" keeps "a", pops it for the first "..", keeps the second ".." because the
// stack is empty, then keeps "b", giving "../b".
std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view e = path.substr(0, slash);
    // With no slash left, the element is the rest of the text, and emptying path ends the loop.
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A ".." on top of the stack is never popped, so "../.." stays as two steps up rather than
      // cancelling.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);  // above the start of a relative path; nothing is above the root
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // For example, "/.." leaves no parts and gives "/", while "a/.." gives ".".
  return out.empty() ? "." : out;
}

std::string ReplacePathPart(std::string_view path, std::string_view part, std::string_view replacement) {
  // An empty part would match at offset 0, so it is treated as absent; the path is then returned
  // as given and not cleaned.
  const size_t at = part.empty() ? std::string_view::npos : path.find(part);
  if (at == std::string_view::npos) return std::string(path);
  std::string joined;
  // Empty pieces are skipped so that no doubled slash appears at the ends. For example, "{RUNDIR}"
  // with "/var/run/" joins only "/var/run/", which CleanPath turns into "/var/run".
  for (const std::string_view e : {path.substr(0, at), replacement, path.substr(at + part.size())}) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  // When nothing is left, as with "{D}" replaced by "", the result stays "" instead of the "."
  // that CleanPath would give.
  return joined.empty() ? joined : CleanPath(joined);
}

std::vector<std::string> ReplacePathPartSlice(const std::vector<std::string>& paths, std::string_view part,
                                              std::string_view replacement) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(ReplacePathPart(p, part, replacement));
  return out;
}

std::string ScrubOriginTag(std::string_view origin) {
  if (origin.empty()) return std::string();
  std::string_view host = origin;
  // A bracketed address keeps only the text inside the brackets, so "[::1]:5432" gives "::1".
  // Without a "]" the text is cut at its first colon, so "[::1" gives "[".
  if (const size_t close = origin.find(']'); origin[0] == '[' && close != std::string_view::npos) {
    host = origin.substr(1, close - 1);
  } else if (const size_t colon = origin.find(':'); colon != std::string_view::npos) {
    host = origin.substr(0, colon);
  }
  return core::telemetry::ScrubMetricNameComponent(host);
}

}  // namespace zr::agents::common
