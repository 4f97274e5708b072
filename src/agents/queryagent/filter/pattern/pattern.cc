/*
 * Compiles the optional whitelist and blacklist expressions and builds a PatternFilter, returning
 * the first compile error instead.
 */
#include "agents/queryagent/filter/pattern/pattern.h"

namespace zr::agents::queryagent::filter::pattern {
namespace {

zr::Result<std::unique_ptr<RE2>> Compile(const std::string& text, const char* which) {
  // A null expression is what PatternFilter reads as absent.
  if (text.empty()) return std::unique_ptr<RE2>();
  RE2::Options opts;
  // Errors reach the caller only through the returned message.
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(text, opts);
  if (!re->ok()) return Err(std::string("Invalid ") + which + " pattern: " + re->error());
  return re;
}

}  // namespace

zr::Result<std::shared_ptr<PatternFilter>> New(const std::string& whitelist, const std::string& blacklist) {
  auto w = Compile(whitelist, "whitelist");
  if (!w) return Err(w.error());
  auto b = Compile(blacklist, "blacklist");
  if (!b) return Err(b.error());
  return std::make_shared<PatternFilter>(std::move(*w), std::move(*b));
}

}  // namespace zr::agents::queryagent::filter::pattern
