/*
 * Parses integers, floats and booleans from text, reporting syntax and range errors as NumError.
 * ParseInt strips the sign, lets ParseUint read the magnitude, then checks the signed limit for
 * the bit size. With base 0, ParseUint reads a 0b, 0o, 0x or bare 0 prefix and allows underscores,
 * whose placement UnderscoreOK checks afterwards on the whole text. ParseFloat handles the inf and
 * nan words itself. It then checks decimal or hex syntax while copying a cleaned form for
 * std::from_chars, and tracks the point's position to tell overflow from underflow.
 */
#include "platform/strconv/strconv.h"

#include <charconv>
#include <limits>
#include <string>

namespace zr::platform::strconv {
namespace {

// ORing in 0x20 lowers an ASCII capital. Other characters may change too, which is harmless
// because the result is only compared with lower-case letters.
char Lower(char c) { return static_cast<char>(c | 0x20); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Underscores may only stand between digits, or between a base prefix and a digit.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // The prefix counts as a digit, so 0x_1F passes, while a leading underscore, or one right after
  // the sign, fails.
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    if (IsDigit(s[i]) || (hex && Lower(s[i]) >= 'a' && Lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore fails, e.g. 1_.
  return saw != '_';
}

size_t CommonPrefixLenIgnoreCase(std::string_view s, std::string_view prefix) {
  size_t n = 0;
  while (n < s.size() && n < prefix.size() && Lower(s[n]) == prefix[n]) n++;
  return n;
}

}  // namespace

NumResult<uint64_t> ParseUint(std::string_view s, int base, int bits) {
  if (s.empty() || bits < 1 || bits > 64) return zr::unexpected(NumError::kSyntax);
  const std::string_view s0 = s;
  const bool base0 = base == 0;
  // A prefix letter needs at least one more character. So "0x" alone is read as octal 0 followed
  // by x, and fails as syntax; a lone "0" gives 0.
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return zr::unexpected(NumError::kSyntax);
  }
  const uint64_t max_val = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  // At or above cutoff, n would overflow when multiplied by base; for base 10, cutoff is
  // 1844674407370955162.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(base) + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (IsDigit(c)) {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return zr::unexpected(NumError::kSyntax);
    }
    // Letters map to 10..35, so a digit too big for the base, such as 9 in base 8, is a syntax
    // error.
    if (d >= base) return zr::unexpected(NumError::kSyntax);
    if (n >= cutoff) return zr::unexpected(NumError::kRange);
    n *= static_cast<uint64_t>(base);
    const uint64_t n1 = n + static_cast<uint64_t>(d);
    // n1 < n catches a wrapped addition, and n1 > max_val enforces the bit size; e.g. 256 with
    // bits 8 is a range error.
    if (n1 < n || n1 > max_val) return zr::unexpected(NumError::kRange);
    n = n1;
  }
  // UnderscoreOK gets the text with its prefix, since an underscore right after 0x is allowed.
  if (underscores && !UnderscoreOK(s0)) return zr::unexpected(NumError::kSyntax);
  return n;
}

NumResult<int64_t> ParseInt(std::string_view s, int base, int bits) {
  if (s.empty() || bits < 1 || bits > 64) return zr::unexpected(NumError::kSyntax);
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  auto un = ParseUint(s, base, bits);
  // An unsigned overflow is still a range error of the signed value; only syntax ends here.
  if (!un && un.error() == NumError::kSyntax) return zr::unexpected(NumError::kSyntax);
  if (!un) return zr::unexpected(NumError::kRange);
  // For bits 8, cutoff is 128: 127 and -128 pass, while 128 and -129 fail.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (!neg && *un >= cutoff) return zr::unexpected(NumError::kRange);
  if (neg && *un > cutoff) return zr::unexpected(NumError::kRange);
  // The magnitude is negated in unsigned arithmetic, so 2^63 becomes the lowest int64 without
  // negating a signed value.
  return neg ? static_cast<int64_t>(0 - *un) : static_cast<int64_t>(*un);
}

NumResult<double> ParseFloat(std::string_view s) {
  if (s.empty()) return zr::unexpected(NumError::kSyntax);
  // inf, infinity (either sign) and nan, in any letter case.
  {
    std::string_view t = s;
    bool neg = false;
    bool signed_ = false;
    if (t[0] == '+' || t[0] == '-') {
      neg = t[0] == '-';
      signed_ = true;
      t.remove_prefix(1);
    }
    // Only inf and infinity count. A partial match such as infin has n cut to 3, and then fails
    // the size check.
    if (!t.empty() && Lower(t[0]) == 'i') {
      size_t n = CommonPrefixLenIgnoreCase(t, "infinity");
      if (n > 3 && n < 8) n = 3;
      if ((n == 3 || n == 8) && n == t.size()) {
        return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      }
      return zr::unexpected(NumError::kSyntax);
    }
    if (!signed_ && Lower(t[0]) == 'n') {
      if (t.size() == 3 && CommonPrefixLenIgnoreCase(t, "nan") == 3) return std::numeric_limits<double>::quiet_NaN();
      return zr::unexpected(NumError::kSyntax);
    }
  }
  // Check the syntax, and copy the number without underscores or a plus sign for from_chars.
  std::string clean;
  clean.reserve(s.size());
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i++;
  }
  bool hex = false;
  // The hex prefix needs a character after 0x, so "0x" alone is read as decimal 0, stops at x, and
  // fails the end check.
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool underscores = false, sawdot = false, sawdigits = false, nonzero = false;
  long nd = 0, dp = 0;  // digits seen and digits before the point, leading zeros not counted
  for (; i < s.size(); i++) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (sawdot) break;
      sawdot = true;
      dp = nd;
      clean.push_back(c);
      continue;
    }
    if (IsDigit(c) || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      sawdigits = true;
      if (c != '0') nonzero = true;
      // Zeros after the point and before any significant digit lower dp; e.g. 0.001 ends with nd 1
      // and dp -2.
      if (nonzero)
        nd++;
      else if (sawdot)
        dp--;
      clean.push_back(c);
      continue;
    }
    break;
  }
  if (!sawdigits) return zr::unexpected(NumError::kSyntax);
  if (!sawdot) dp = nd;
  // A hex digit is four bits, so dp becomes a binary exponent to which the p exponent is added.
  if (hex) dp *= 4;
  const char exp_char = hex ? 'p' : 'e';
  long e = 0;
  if (i < s.size() && Lower(s[i]) == exp_char) {
    clean.push_back(exp_char);
    i++;
    if (i >= s.size()) return zr::unexpected(NumError::kSyntax);
    long esign = 1;
    if (s[i] == '+') {
      i++;
    } else if (s[i] == '-') {
      clean.push_back('-');
      esign = -1;
      i++;
    }
    if (i >= s.size() || !IsDigit(s[i])) return zr::unexpected(NumError::kSyntax);
    for (; i < s.size() && (IsDigit(s[i]) || s[i] == '_'); i++) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      clean.push_back(s[i]);
      // e is only accumulated while below 10000, so a long exponent cannot overflow it. It only
      // steers the range decision; from_chars still gets every digit.
      if (e < 10000) e = e * 10 + (s[i] - '0');
    }
    dp += e * esign;
  } else if (hex) {
    return zr::unexpected(NumError::kSyntax);
  }
  if (i != s.size()) return zr::unexpected(NumError::kSyntax);
  if (underscores && !UnderscoreOK(s)) return zr::unexpected(NumError::kSyntax);
  // An all-zero mantissa returns a signed zero whatever its exponent, so 0e99999 is 0, not a range
  // error.
  if (!nonzero) return neg ? -0.0 : 0.0;
  double v = 0;
  const auto fmt = hex ? std::chars_format::hex : std::chars_format::general;
  const auto [ptr, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), v, fmt);
  // 1e400 has dp 401 and is a range error, while 1e-400 has dp -399 and returns zero.
  if (ec == std::errc::result_out_of_range) {
    // A magnitude of at least 1 that does not fit overflowed; anything smaller underflowed to zero.
    if (dp > 0) return zr::unexpected(NumError::kRange);
    return neg ? -0.0 : 0.0;
  }
  if (ec != std::errc() || ptr != clean.data() + clean.size()) return zr::unexpected(NumError::kSyntax);
  return neg ? -v : v;
}

// Only these spellings are accepted; e.g. tRUE or yes is a syntax error.
NumResult<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return zr::unexpected(NumError::kSyntax);
}

}  // namespace zr::platform::strconv
