#pragma once
// Reading JSON from outside the process (service replies, the parameter store) within fixed bounds.
// A document of a few megabytes can become a tree a hundred times its size (millions of tiny
// members, deep nesting) before anything looks at it; here it is refused, with an error that says
// which bound it passed, as soon as it passes it. nlohmann's SAX reader does the lexing: Bounded
// puts the checks in front of any SAX handler, ParseBounded builds a document behind them.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace zr::platform::json {

struct Limits {
  size_t MaxDepth;      // arrays and objects inside each other
  size_t MaxValues;     // every value of the document, member names and containers included
  size_t MaxTextBytes;  // one string or member name
};

// Service and parameter-store replies. The largest valid ones are far inside: a per-host
// configuration is one flat object of texts with at most one member per option (about 110), a
// parameter-store page holds at most 10 parameters of about ten fields each (depth 3), and no
// option value or parameter (at most 8 KiB) comes near a megabyte. At the bounds a document's tree
// stays in the tens of megabytes, whatever its text.
inline constexpr Limits kReplyLimits{.MaxDepth = 32, .MaxValues = 100000, .MaxTextBytes = 1 << 20};

// Wraps a SAX handler (nlohmann's interface) with the bounds: a value beyond them stops the parse
// before the handler sees it, and Refusal() says why.
template <class SAX>
class Bounded {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  Bounded(SAX& inner, const Limits& limits) : inner_(inner), limits_(limits) {}

  bool null() { return Value() && inner_.null(); }
  bool boolean(bool v) { return Value() && inner_.boolean(v); }
  bool number_integer(number_integer_t v) { return Value() && inner_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return Value() && inner_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& raw) { return Value() && inner_.number_float(v, raw); }
  bool string(string_t& v) { return Text(v) && Value() && inner_.string(v); }
  bool binary(binary_t& v) { return Value() && inner_.binary(v); }
  bool key(string_t& k) { return Text(k) && Value() && inner_.key(k); }
  bool start_object(std::size_t n) { return Open() && inner_.start_object(n); }
  bool end_object() {
    depth_--;
    return inner_.end_object();
  }
  bool start_array(std::size_t n) { return Open() && inner_.start_array(n); }
  bool end_array() {
    depth_--;
    return inner_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    if (parseError_.empty()) parseError_ = ex.what();
    return inner_.parse_error(position, token, ex);
  }

  // Why the document was refused; none while it is within the bounds.
  const std::optional<Error>& Refusal() const { return refusal_; }
  // The reader's error text ("[json.exception.parse_error.101] ..."), or "".
  const std::string& ParseError() const { return parseError_; }

 private:
  bool Refuse(std::string why) {
    if (!refusal_) refusal_ = Error("json: document refused: " + why);
    return false;
  }
  bool Value() {
    if (++values_ > limits_.MaxValues) return Refuse("more than " + std::to_string(limits_.MaxValues) + " values");
    return true;
  }
  bool Text(const string_t& s) {
    if (s.size() > limits_.MaxTextBytes)
      return Refuse("a text of more than " + std::to_string(limits_.MaxTextBytes) + " bytes");
    return true;
  }
  bool Open() {
    if (!Value()) return false;
    if (++depth_ > limits_.MaxDepth)
      return Refuse("nested deeper than " + std::to_string(limits_.MaxDepth) + " levels");
    return true;
  }

  SAX& inner_;
  const Limits limits_;
  size_t depth_ = 0;
  size_t values_ = 0;
  std::optional<Error> refusal_;
  std::string parseError_;
};

// The text's first value (kFirstValue: what follows it is not read, as a stream decoder reads) or
// its one value (kWhole: white space around it at most).
enum class Extent { kWhole, kFirstValue };

// Runs the bounded parse of text into handler: the refusal, or the reader's error text (the
// handler's parse_error is called too), or success. Never throws for any text.
template <class SAX>
Status SaxParseBounded(std::string_view text, SAX& handler, const Limits& limits, Extent extent) {
  Bounded<SAX> bounded(handler, limits);
  bool ok = false;
  std::string thrown;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &bounded, nlohmann::json::input_format_t::json,
                                   extent == Extent::kWhole);
  } catch (const std::exception& e) {
    thrown = e.what();
  }
  if (bounded.Refusal()) return unexpected<Error>(*bounded.Refusal());
  if (ok) return {};
  if (!bounded.ParseError().empty()) return Err(bounded.ParseError());
  return Err(thrown.empty() ? std::string("json: invalid document") : thrown);
}

// The document text holds, built within the bounds; on any error nothing of it is kept. The error
// is the refusal or the reader's text ("[json.exception.parse_error.101] ...").
Result<nlohmann::json> ParseBounded(std::string_view text, const Limits& limits = kReplyLimits,
                                    Extent extent = Extent::kWhole);

}  // namespace zr::platform::json
