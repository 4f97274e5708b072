#include "config/options_json.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "platform/gofmt/strconv.h"

namespace zr::config {
namespace {

using json = nlohmann::json;

// Nested values are rebuilt to be shown as JSON text; deeper documents are refused rather than
// risking the recursion of writing them out.
constexpr size_t kMaxDepth = 100;

// The text for a JSON number that is not a plain integer token (it has a fraction or an exponent,
// or it overflowed 64 bits): raw is the token as written, v its nearest double. The reader refuses
// numbers beyond the range of a double, so a whole number has at most 309 digits.
std::string NumberText(const std::string& raw, double v) {
  size_t i = 0;
  bool neg = false;
  if (i < raw.size() && raw[i] == '-') {
    neg = true;
    i++;
  }
  std::string mant;  // integer and fraction digits, the point removed
  long exp = 0;      // value = mant * 10^exp
  for (; i < raw.size() && raw[i] >= '0' && raw[i] <= '9'; i++) mant.push_back(raw[i]);
  if (i < raw.size() && raw[i] == '.') {
    for (i++; i < raw.size() && raw[i] >= '0' && raw[i] <= '9'; i++) {
      mant.push_back(raw[i]);
      exp--;
    }
  }
  if (i < raw.size() && (raw[i] == 'e' || raw[i] == 'E')) {
    i++;
    long esign = 1;
    if (i < raw.size() && (raw[i] == '+' || raw[i] == '-')) esign = raw[i++] == '-' ? -1 : 1;
    long e = 0;
    for (; i < raw.size() && raw[i] >= '0' && raw[i] <= '9'; i++) {
      if (e < 100000000) e = e * 10 + (raw[i] - '0');
    }
    exp += esign * e;
  }
  const size_t first = mant.find_first_not_of('0');
  if (first == std::string::npos) return "0";
  mant.erase(0, first);
  while (mant.back() == '0') {
    mant.pop_back();
    exp++;
  }
  if (exp >= 0) {
    return (neg ? "-" : "") + mant + std::string(static_cast<size_t>(exp), '0');
  }
  return platform::gofmt::FormatFloat(v, 'f', -1, 64);
}

class Reader final : public nlohmann::json_sax<json> {
 public:
  std::map<std::string, std::string> values;
  std::string error;

  bool null() override { return Scalar(nullptr, "null"); }
  bool boolean(bool v) override { return Scalar(v, v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return Scalar(v, std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Scalar(v, std::to_string(v)); }
  bool number_float(number_float_t v, const string_t& raw) override {
    if (depth_ != 1) return Scalar(v, "");
    return Scalar(v, NumberText(raw, v));
  }
  bool string(string_t& v) override { return Scalar(v, v); }
  bool binary(binary_t&) override { return Fail("json: binary values are not JSON"); }
  bool key(string_t& k) override {
    if (depth_ == 1)
      key_ = k;
    else
      nested_key_.back() = k;
    return true;
  }
  bool start_object(std::size_t) override { return Open(json::object()); }
  bool start_array(std::size_t) override { return Open(json::array()); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    return Fail(ex.what());
  }

 private:
  bool Fail(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }

  template <class V>
  bool Scalar(V&& v, std::string text) {
    if (depth_ == 0) return Fail("json: cannot unmarshal " + Kind(v) + " into an object of options");
    if (depth_ == 1) {
      values[key_] = std::move(text);
      return true;
    }
    Insert(json(std::forward<V>(v)));
    return true;
  }

  template <class V>
  static std::string Kind(const V& v) {
    const json j(v);
    return j.is_string() ? "string" : j.is_boolean() ? "bool" : j.is_number() ? "number" : "null";
  }

  bool Open(json container) {
    if (depth_ == 0) {
      if (!container.is_object()) return Fail("json: cannot unmarshal array into an object of options");
      depth_ = 1;
      return true;
    }
    if (depth_ >= kMaxDepth) return Fail("json: nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    stack_.push_back(std::move(container));
    nested_key_.emplace_back();
    depth_++;
    return true;
  }

  bool Close() {
    depth_--;
    if (depth_ == 0) return true;
    json done = std::move(stack_.back());
    stack_.pop_back();
    nested_key_.pop_back();
    if (depth_ == 1) {
      values[key_] = done.dump(-1, ' ', false, json::error_handler_t::replace);
    } else {
      Insert(std::move(done));
    }
    return true;
  }

  void Insert(json v) {
    json& top = stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
    } else {
      top[nested_key_.back()] = std::move(v);
    }
  }

  size_t depth_ = 0;  // 1 inside the top object
  std::string key_;
  std::vector<json> stack_;              // nested containers being rebuilt
  std::vector<std::string> nested_key_;  // the pending key of each nested object
};

}  // namespace

Result<std::map<std::string, std::string>> DecodeOptionsJSON(std::string_view bytes) {
  Reader r;
  bool ok = false;
  try {
    ok = json::sax_parse(bytes.begin(), bytes.end(), &r);
  } catch (const std::exception& e) {
    if (r.error.empty()) r.error = e.what();
  }
  if (!ok) return Err(r.error.empty() ? std::string("json: invalid document") : r.error);
  return std::move(r.values);
}

}  // namespace zr::config
