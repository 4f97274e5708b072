/*
 * Writes compact JSON text in the form Go's encoding/json produces. Free functions append escaped
 * strings, floats and base-64 text to a buffer. Writer chains these into objects and arrays,
 * keeping one flag per open container to place commas and remembering the first error. Callers
 * issue Begin, Key, value and End calls in document order, then call Finish on an rvalue Writer to
 * take the text or the error.
 */
#include "api-client/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace zr::api_client::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes written as they are inside a string: printable ASCII but for " \ < > &.
constexpr bool Plain(unsigned char c) {
  // Bytes of 0x80 and above are not plain here, so AppendString checks them as UTF-8 sequences.
  return c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&' && c < 0x80;
}
// Built at compile time, so the scan in AppendString costs one lookup per byte.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; c++) t[c] = Plain(static_cast<unsigned char>(c));
  return t;
}();

void AppendUint(std::string& out, uint64_t v) {
  // Twenty digits hold the largest uint64, 18446744073709551615.
  char buf[20];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// Length of the valid UTF-8 sequence starting at s[i] (which is 0x80 or above), or 0 when the
// byte starts none: Go's decoding rules (no overlong forms, no surrogates, nothing above U+10FFFF).
size_t SequenceLength(std::string_view s, size_t i) {
  // lo and hi narrow the second byte: E0 requires A0..BF (no overlong forms), ED caps it at 9F (no
  // surrogates), F0 requires 90..BF and F4 caps it at 8F (nothing above U+10FFFF). C0, C1 and
  // F5..FF start nothing.
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lo || b1 > hi) return 0;
  for (size_t k = 2; k < n; k++) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return n;
}

}  // namespace

// Plain bytes and valid multi-byte sequences are not copied one at a time. start marks the first
// uncopied byte, and the pending run is flushed only when an escape must be written.
void AppendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  // Skips a run of plain bytes; stopping at the end leaves the run for the final append.
  while (i < s.size()) {
    while (i < s.size() && kPlain[static_cast<unsigned char>(s[i])]) i++;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    const size_t n = SequenceLength(s, i);
    if (n == 0) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      // Only the one bad byte is replaced; scanning resumes at the next byte, which may start a
      // valid sequence.
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // Masking with 0xFE matches both E2 80 A8 (U+2028) and E2 80 A9 (U+2029).
      out.append(s.data() + start, i - start);
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      start = i + 3;
    }
    i += n;
  }
  // Flushes the run still pending after the last escape, or the whole text if none was needed.
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

bool AppendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) return false;
  char buf[64];
  const double abs = std::fabs(f);
  // Zero is written in fixed form even though it is below 1e-6.
  const bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  // Without a precision argument, to_chars gives the shortest text that reads back to the same
  // double.
  const auto r =
      std::to_chars(buf, buf + sizeof buf, f, exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // Go writes 1e-7 where the shortest exponent form is 1e-07.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // Drops the exponent's leading zero: for "1e-07", n is 5 and buf[1..3] is "e-0", so the '7'
    // moves left and the text becomes "1e-7".
    buf[n - 2] = buf[n - 1];
    n--;
  }
  out.append(buf, n);
  return true;
}

void AppendBase64(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Two quotes plus four characters for each started group of three bytes.
  out.reserve(out.size() + 2 + (bytes.size() + 2) / 3 * 4);
  out += '"';
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  // One leftover byte gives two characters and "=="; two give three characters and "="; for
  // example "M" becomes "TQ==".
  if (rest > 0) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  out += '"';
}

// No comma goes right after a key, or before the first item of a container, or at top level where
// first_ is empty.
void Writer::Separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void Writer::Open(char c) {
  Separate();
  out_ += c;
  first_.push_back(true);
}

void Writer::Close(char c) {
  out_ += c;
  // The guard keeps an unmatched End call from popping an empty stack.
  if (!first_.empty()) first_.pop_back();
}

Writer& Writer::BeginObject() {
  Open('{');
  return *this;
}

Writer& Writer::EndObject() {
  Close('}');
  return *this;
}

Writer& Writer::BeginArray() {
  Open('[');
  return *this;
}

Writer& Writer::EndArray() {
  Close(']');
  return *this;
}

Writer& Writer::Key(std::string_view k) {
  Separate();
  AppendString(out_, k);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  Separate();
  AppendString(out_, s);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  Separate();
  // Twenty characters hold the longest int64, "-9223372036854775808".
  char buf[20];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  Separate();
  AppendUint(out_, v);
  return *this;
}

Writer& Writer::UintString(uint64_t v) {
  Separate();
  out_ += '"';
  AppendUint(out_, v);
  out_ += '"';
  return *this;
}

Writer& Writer::Float(double f) {
  Separate();
  if (!AppendFloat(out_, f)) {
    // Only the first unsupported float is kept.
    if (!err_) {
      err_ = Error(std::string("json: unsupported value: ") + (std::isnan(f) ? "NaN" : f > 0 ? "+Inf" : "-Inf"));
    }
    // Writes '0' so the text stays well formed, though Finish returns the error in its place.
    out_ += '0';
  }
  return *this;
}

Writer& Writer::Bool(bool b) {
  Separate();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  Separate();
  out_ += "null";
  return *this;
}

Writer& Writer::Bytes(std::string_view bytes) {
  Separate();
  AppendBase64(out_, bytes);
  return *this;
}

// Takes an rvalue so the text is moved out and the Writer is not used afterwards.
Result<std::string> Writer::Finish() && {
  if (err_) return Err(*err_);
  return std::move(out_);
}

}  // namespace zr::api_client::json
