#pragma once
// A JSON writer that writes what Go's encoding/json writes for the same values: compact, texts with
// Go's escapes (\" \\ \n \r \t, other controls and < > & as \u00XX, U+2028 and U+2029 escaped,
// each byte of invalid UTF-8 as \ufffd), floats in Go's shortest form (exponent form below 1e-6
// and from 1e21 on), base-64 byte lists. NaN and the infinities are Go's "unsupported value"
// error; the document is unusable then. Callers write keys in their record's order; maps are
// written in sorted key order by WriteMap helpers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace zr::api_client::json {

// Appends s as a JSON string, escaped as Go escapes it.
void AppendString(std::string& out, std::string_view s);
// Appends f as Go writes a float64; false (nothing appended) for NaN and the infinities.
bool AppendFloat(std::string& out, double f);
// Appends bytes as a JSON string of their standard base-64 text (with padding).
void AppendBase64(std::string& out, std::string_view bytes);

class Writer {
 public:
  // Objects and arrays; commas are placed by the writer.
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // The key of the next value inside an object.
  Writer& Key(std::string_view k);

  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  // A number written inside a string (Go's ",string" option).
  Writer& UintString(uint64_t v);
  Writer& Float(double f);
  Writer& Bool(bool b);
  Writer& Null();
  Writer& Bytes(std::string_view bytes);

  // Room for n more bytes, so a large document is not copied as it grows.
  void Reserve(size_t n) { out_.reserve(out_.size() + n); }

  // The document, or the first error (an unsupported float).
  Result<std::string> Finish() &&;
  const std::string& Text() const { return out_; }

 private:
  void Separate();
  void Open(char c);
  void Close(char c);
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written into it yet
  bool afterKey_ = false;
  std::optional<Error> err_;
};

}  // namespace zr::api_client::json
