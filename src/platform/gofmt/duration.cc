// Go's time.Duration text in both directions.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/gofmt/gofmt.h"

namespace zr::platform::gofmt {
namespace {

constexpr uint64_t kMicro = 1000;
constexpr uint64_t kMilli = 1000 * kMicro;
constexpr uint64_t kSecond = 1000 * kMilli;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
constexpr uint64_t kLimit = uint64_t{1} << 63;

// Writes v backwards ending at w; returns the new start.
char* PutIntBack(char* w, uint64_t v) {
  do {
    *--w = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  return w;
}

// Writes the prec lowest decimal digits of v as a fraction ".ddd" without trailing zeros (nothing
// when they are all zero) backwards ending at w; v keeps the part above them.
char* PutFracBack(char* w, uint64_t& v, int prec) {
  bool printed = false;
  for (int i = 0; i < prec; i++) {
    const auto digit = static_cast<char>(v % 10);
    printed = printed || digit != 0;
    if (printed) *--w = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (printed) *--w = '.';
  return w;
}

// The quoting time's error texts use: printable ASCII kept, '"' and '\' escaped, other bytes as \xNN.
std::string QuoteForError(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < ' ' || c >= 0x80) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

bool UnitOf(std::string_view u, uint64_t& unit) {
  if (u == "ns") {
    unit = 1;
  } else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") {  // "µs" (micro sign), "μs" (Greek mu)
    unit = kMicro;
  } else if (u == "ms") {
    unit = kMilli;
  } else if (u == "s") {
    unit = kSecond;
  } else if (u == "m") {
    unit = kMinute;
  } else if (u == "h") {
    unit = kHour;
  } else {
    return false;
  }
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string FormatDuration(Duration d) {
  char buf[32];
  char* const end = buf + sizeof buf;
  char* w = end;
  const bool neg = d.count() < 0;
  uint64_t u = static_cast<uint64_t>(d.count());
  if (neg) u = ~u + 1;
  if (u < kSecond) {
    // Under a second: one unit of ns, µs or ms with a fraction.
    *--w = 's';
    int prec = 0;
    if (u == 0) {
      return "0s";
    } else if (u < kMicro) {
      *--w = 'n';
    } else if (u < kMilli) {
      prec = 3;
      *--w = '\xB5';
      *--w = '\xC2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = PutFracBack(w, u, prec);
    w = PutIntBack(w, u);
  } else {
    *--w = 's';
    w = PutFracBack(w, u, 9);
    w = PutIntBack(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = PutIntBack(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = PutIntBack(w, u);
      }
    }
  }
  if (neg) *--w = '-';
  return std::string(w, end);
}

Result<Duration> ParseDuration(std::string_view text) {
  // [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+
  const std::string_view orig = text;
  std::string_view s = text;
  auto invalid = [&] { return Err("time: invalid duration " + QuoteForError(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); i++) {
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past what fits are ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && IsDigit(s[i]); i++) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) return invalid();
    // Unit.
    for (i = 0; i < s.size() && s[i] != '.' && !IsDigit(s[i]); i++) {
    }
    if (i == 0) return Err("time: missing unit in duration " + QuoteForError(orig));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (!UnitOf(u, unit)) {
      return Err("time: unknown unit " + QuoteForError(u) + " in duration " + QuoteForError(orig));
    }
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  if (neg) return Duration(static_cast<int64_t>(~total + 1));
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

}  // namespace zr::platform::gofmt
