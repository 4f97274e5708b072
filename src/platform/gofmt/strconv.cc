#include "platform/gofmt/strconv.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstring>

namespace zr::platform::gofmt {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// True when c is a UTF-8 continuation byte within [lo, hi]. DecodeRune narrows the bounds for the
// second byte to reject overlong forms, surrogates and values past U+10FFFF.
bool Cont(unsigned char c, unsigned char lo = 0x80, unsigned char hi = 0xBF) { return c >= lo && c <= hi; }

// Decimal digits of a float: value = 0.d[0]d[1]... * 10^dp, no trailing zeros (nd == 0 for zero).
struct Digits {
  char d[800];
  int nd = 0;
  int dp = 0;
};

// Parses std::to_chars' scientific output ("1.2345e+06", "5e-324") into digits.
void ParseScientific(const char* b, const char* e, Digits& out) {
  out.nd = 0;
  const char* p = b;
  // Copies every decimal digit before the 'e' and skips the point, so "1.2345e+06" yields 12345.
  for (; p < e && *p != 'e'; p++) {
    if (*p >= '0' && *p <= '9') out.d[out.nd++] = *p;
  }
  int exp = 0;
  // The '+' is skipped because std::from_chars does not accept a leading plus. A '-' is parsed as
  // part of the number.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), e, exp);
  while (out.nd > 0 && out.d[out.nd - 1] == '0') out.nd--;
  // d.ddd × 10^exp equals 0.dddd × 10^(exp+1), so 1.2345e+06 gets dp 7. Zero keeps dp 0.
  out.dp = out.nd == 0 ? 0 : exp + 1;
}

// Shortest digits that read back to f (as a float32 when bits == 32).
void ShortestDigits(double f, int bits, Digits& out) {
  char buf[64];
  // With no precision, to_chars gives the shortest text that reads back to the same value, and the
  // float cast makes that a float32 round trip.
  std::to_chars_result r =
      bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(f), std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  ParseScientific(buf, r.ptr, out);
}

// f rounded to n significant digits (n >= 1), trailing zeros dropped.
void PrecisionDigits(double f, int n, Digits& out) {
  if (n > 767) n = 767;  // every double is exact within 767 significant digits
  char buf[800];
  // n - 1 digits after the point gives n significant digits, rounded by to_chars.
  std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific, n - 1);
  ParseScientific(buf, r.ptr, out);
}

// Writes one digit, a point and exactly prec fraction digits, padding with zeros when d has fewer.
// Then comes a signed exponent of at least two digits. Digits 12345 with dp 4 and prec 5 give
// 1.23450e+03.
void FmtE(std::string& out, const Digits& d, int prec, char fmt) {
  out += d.nd == 0 ? '0' : d.d[0];
  if (prec > 0) {
    out += '.';
    int i = 1;
    int m = d.nd < prec + 1 ? d.nd : prec + 1;
    if (i < m) {
      out.append(d.d + i, m - i);
      i = m;
    }
    for (; i <= prec; i++) out += '0';
  }
  out += fmt;
  int exp = d.nd == 0 ? 0 : d.dp - 1;
  if (exp < 0) {
    out += '-';
    exp = -exp;
  } else {
    out += '+';
  }
  if (exp < 10) {
    out += '0';
    out += static_cast<char>('0' + exp);
  } else if (exp < 100) {
    out += static_cast<char>('0' + exp / 10);
    out += static_cast<char>('0' + exp % 10);
  } else {
    out += static_cast<char>('0' + exp / 100);
    out += static_cast<char>('0' + exp / 10 % 10);
    out += static_cast<char>('0' + exp % 10);
  }
}

// The shortest 'f' text of f (finite, not negative) when f is the double nearest to a decimal m /
// 10^k of at most four places with m below 2^49: the rounding interval of f is then narrower than
// a sixteenth of 10^-k, so those digits are the shortest that read back to f, and no digit search
// is needed. False for any other value.
bool AppendShortDecimal(std::string& out, double f) {
  static constexpr double kPow10[] = {1, 10, 100, 1000, 10000};
  for (int k = 0; k < 5; k++) {
    const double m = f * kPow10[k];
    if (!(m < 0x1p49)) return false;
    // m must be a whole number that divides back to exactly f. 2.5 fails at k = 0 and passes at k
    // = 1 with m = 25.
    if (m != std::floor(m) || m / kPow10[k] != f) continue;
    auto n = static_cast<uint64_t>(m);
    int places = k;
    while (places > 0 && n % 10 == 0) {
      n /= 10;
      places--;
    }
    char digits[24];
    const int len = static_cast<int>(std::to_chars(digits, digits + sizeof digits, n).ptr - digits);
    // 2.5 gives n 25, places 1 and len 2, so the middle branch writes 2.5. 0.25 gives k 2, n 25,
    // places 2 and len 2, so the last branch writes 0. followed by 25.
    if (places == 0) {
      out.append(digits, static_cast<size_t>(len));
    } else if (len > places) {
      out.append(digits, static_cast<size_t>(len - places));
      out += '.';
      out.append(digits + len - places, static_cast<size_t>(places));
    } else {
      out += "0.";
      out.append(static_cast<size_t>(places - len), '0');
      out.append(digits, static_cast<size_t>(len));
    }
    return true;
  }
  return false;
}

// Writes the integer part, which is the digits up to dp padded with zeros, or a single 0. Then it
// writes prec fraction digits taken from position dp onward. Digits 5 with dp -3 and prec 4 give
// 0.0005.
void FmtF(std::string& out, const Digits& d, int prec) {
  if (d.dp > 0) {
    int m = d.nd < d.dp ? d.nd : d.dp;
    out.append(d.d, m);
    out.append(d.dp - m, '0');
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; i++) {
      int j = d.dp + i - 1;
      out += (j >= 0 && j < d.nd) ? d.d[j] : '0';
    }
  }
}

// 0x1.8p+00: hexadecimal mantissa with one leading digit, binary exponent; prec hex digits
// (ties to even) or, when negative, as many as the value needs.
void FmtX(std::string& out, double f, int prec, char fmt) {
  const char* hex = fmt == 'X' ? "0123456789ABCDEF" : kLowerHex;
  constexpr uint64_t kFrac = (uint64_t{1} << 60) - 1;
  uint64_t mant = 0;
  int exp = 0;
  if (f != 0) {
    int e = 0;
    // frexp gives m in [0.5, 1) with f = m × 2^e. Scaling by 2^61 sets bit 60, so the value is
    // 1.fff × 2^(e-1). For 1.5 the top fraction nibble is 8, giving 0x1.8p+00.
    const double m = std::frexp(f, &e);               // [0.5, 1)
    mant = static_cast<uint64_t>(std::ldexp(m, 61));  // leading 1 at bit 60
    exp = e - 1;
  }
  // Rounds to prec hex digits, half to even. The bound keeps the shift counts in range, and at 15
  // digits all 60 fraction bits already fit.
  if (prec >= 0 && prec < 15) {
    const int drop = 60 - 4 * prec;
    const uint64_t rem = mant & ((uint64_t{1} << drop) - 1);
    const uint64_t half = uint64_t{1} << (drop - 1);
    mant >>= drop;
    if (rem > half || (rem == half && (mant & 1) != 0)) mant++;
    mant <<= drop;
    // Rounding 1.fff up can carry into bit 61. Shifting back and raising the exponent turns the
    // result into 1.000.
    if ((mant >> 61) != 0) {
      mant >>= 1;
      exp++;
    }
  }
  out += '0';
  out += fmt == 'X' ? 'X' : 'x';
  out += static_cast<char>('0' + ((mant >> 60) & 1));
  uint64_t frac = mant & kFrac;
  // With a negative prec, fraction digits are printed until no bits remain, so 1.0 prints as
  // 0x1p+00.
  if (prec < 0 && frac != 0) {
    out += '.';
    while (frac != 0) {
      out += hex[(frac >> 56) & 0xF];
      frac = (frac << 4) & kFrac;
    }
  } else if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; i++) {
      out += hex[(frac >> 56) & 0xF];
      frac = (frac << 4) & kFrac;
    }
  }
  out += fmt == 'X' ? 'P' : 'p';
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  out += std::to_string(exp);
}

// 4503599627370496p-52: the binary mantissa in decimal and its power of two.
void FmtB(std::string& out, double f, int bits) {
  uint64_t raw = 0;
  int mant_bits = 52;
  int exp_bits = 11;
  if (bits == 32) {
    const float g = static_cast<float>(f);
    uint32_t raw32 = 0;
    std::memcpy(&raw32, &g, sizeof raw32);
    raw = raw32;
    mant_bits = 23;
    exp_bits = 8;
  } else {
    std::memcpy(&raw, &f, sizeof raw);
  }
  // For 1.0 as a float64 the exponent field is 1023 and the mantissa 0. The implicit bit makes the
  // mantissa 2^52, and 1023 - (1023 + 52) gives -52. A zero exponent field marks a subnormal,
  // which has no implicit bit and uses the exponent for a field value of 1.
  uint64_t mant = raw & ((uint64_t{1} << mant_bits) - 1);
  int exp = static_cast<int>((raw >> mant_bits) & ((uint64_t{1} << exp_bits) - 1));
  if (exp == 0) {
    exp++;  // subnormal
  } else {
    mant |= uint64_t{1} << mant_bits;
  }
  exp -= (1 << (exp_bits - 1)) - 1 + mant_bits;
  out += std::to_string(mant);
  out += 'p';
  if (exp >= 0) out += '+';
  out += std::to_string(exp);
}

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && IsPrint(r)) {
      out += static_cast<char>(r);
      return;
    }
  } else if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7f) {
    out += "\\x";
    out += kLowerHex[(r >> 4) & 0xF];
    out += kLowerHex[r & 0xF];
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  int digits = r < 0x10000 ? 4 : 8;
  out += r < 0x10000 ? "\\u" : "\\U";
  for (int s = (digits - 1) * 4; s >= 0; s -= 4) out += kLowerHex[(r >> s) & 0xF];
}

}  // namespace

// Reads s[0] without a check, so s must not be empty. Any malformed or truncated sequence yields
// the replacement rune with size 1, so callers advance one byte. The bytes C3 A9 decode to U+00E9
// with size 2.
DecodedRune DecodeRune(std::string_view s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const unsigned char c0 = b[0];
  if (c0 < 0x80) return {c0, 1};
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (n >= 2 && Cont(b[1])) return {static_cast<char32_t>((c0 & 0x1F) << 6 | (b[1] & 0x3F)), 2};
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (n >= 3 && Cont(b[1], lo, hi) && Cont(b[2])) {
      return {static_cast<char32_t>((c0 & 0x0F) << 12 | (b[1] & 0x3F) << 6 | (b[2] & 0x3F)), 3};
    }
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (n >= 4 && Cont(b[1], lo, hi) && Cont(b[2]) && Cont(b[3])) {
      return {static_cast<char32_t>((c0 & 0x07) << 18 | (b[1] & 0x3F) << 12 | (b[2] & 0x3F) << 6 | (b[3] & 0x3F)), 4};
    }
  }
  return {kRuneError, 1};
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  // Each invalid byte counts as one rune, since DecodeRune reports size 1 for it. "héllo" counts
  // 5.
  for (size_t i = 0; i < s.size(); n++) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
    } else {
      i += DecodeRune(s.substr(i)).size;
    }
  }
  return n;
}

bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

// Runes past the maximum or in the surrogate block are written as the replacement rune.
void AppendRune(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// ASCII runes are printable from 0x20 through 0x7E. Other runes qualify by their ICU general
// category, so separators, controls, format characters, private-use and unassigned code points are
// not printable.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (!ValidRune(r)) return false;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL: return true;
    default: return false;
  }
}

void AppendFloat(std::string& out, double f, char fmt, int prec, int bits) {
  // NaN and the infinities are handled before the sign, so NaN never gets a minus. -0.0 does pass
  // the signbit check and prints as -0.
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (std::isinf(f)) {
    out += f > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (bits == 32) f = static_cast<float>(f);
  if (std::signbit(f)) {
    out += '-';
    f = -f;
  }
  // A negative prec asks for the shortest digits that read back to the value.
  const bool shortest = prec < 0;
  Digits d;
  switch (fmt) {
    case 'e':
    case 'E':
      if (shortest) {
        ShortestDigits(f, bits, d);
        prec = d.nd - 1;
      } else {
        PrecisionDigits(f, prec + 1, d);
      }
      FmtE(out, d, prec, fmt);
      return;
    case 'f':
    case 'F':
      if (shortest) {
        if (bits == 64 && AppendShortDecimal(out, f)) return;
        ShortestDigits(f, bits, d);
        FmtF(out, d, d.nd - d.dp > 0 ? d.nd - d.dp : 0);
      } else {
        char buf[400];
        std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed, prec);
        if (r.ec == std::errc()) {
          out.append(buf, r.ptr);
        } else {
          // The fixed text of a large value with a long prec can exceed 400 characters, so the
          // retry adds prec to the buffer size.
          std::string big(400 + static_cast<size_t>(prec), '\0');
          r = std::to_chars(big.data(), big.data() + big.size(), f, std::chars_format::fixed, prec);
          out.append(big.data(), r.ptr);
        }
      }
      return;
    case 'g':
    case 'G': {
      // For shortest %g of 1234.56 the digits are 123456 with dp 4; exponent 3 is below 6, so the
      // f style with 6 - 4 = 2 fraction digits gives 1234.56. With prec 3 the digits are 123, and
      // exponent 3 is not below 3, so the e style gives 1.23e+03.
      int eprec = prec;
      if (shortest) {
        ShortestDigits(f, bits, d);
        eprec = 6;
        prec = d.nd;
      } else {
        if (prec == 0) prec = 1;
        PrecisionDigits(f, prec, d);
        eprec = prec;
        if (eprec > d.nd && d.nd >= d.dp) eprec = d.nd;
      }
      int exp = d.dp - 1;
      if (exp < -4 || exp >= eprec) {
        if (prec > d.nd) prec = d.nd;
        FmtE(out, d, prec - 1, fmt == 'g' ? 'e' : 'E');
        return;
      }
      if (prec > d.dp) prec = d.nd;
      FmtF(out, d, prec - d.dp > 0 ? prec - d.dp : 0);
      return;
    }
    case 'x':
    case 'X': FmtX(out, f, prec, fmt); return;
    case 'b': FmtB(out, f, bits); return;
    // An unknown style prints as % followed by the style letter.
    default:
      out += '%';
      out += fmt;
      return;
  }
}

std::string FormatFloat(double f, char fmt, int prec, int bits) {
  std::string out;
  AppendFloat(out, f, fmt, prec, bits);
  return out;
}

void AppendQuote(std::string& out, std::string_view s, bool ascii_only) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80 && c >= 0x20 && c != '"' && c != '\\' && c != 0x7f) {
      out += static_cast<char>(c);
      i++;
      continue;
    }
    DecodedRune r = DecodeRune(s.substr(i));
    // Only a size-1 replacement rune marks an invalid byte, which prints as \x with its raw value.
    // A real U+FFFD in the text is three bytes and is handled like any other rune.
    if (r.size == 1 && r.rune == kRuneError) {
      out += "\\x";
      out += kLowerHex[c >> 4];
      out += kLowerHex[c & 0xF];
    } else {
      AppendEscapedRune(out, r.rune, '"', ascii_only);
    }
    i += r.size;
  }
  out += '"';
}

void AppendQuoteRune(std::string& out, char32_t r, bool ascii_only) {
  if (!ValidRune(r)) r = kRuneError;
  out += '\'';
  AppendEscapedRune(out, r, '\'', ascii_only);
  out += '\'';
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuote(out, s, false);
  return out;
}

std::string QuoteToASCII(std::string_view s) {
  std::string out;
  AppendQuote(out, s, true);
  return out;
}

std::string QuoteRune(char32_t r) {
  std::string out;
  AppendQuoteRune(out, r, false);
  return out;
}

// Multi-byte runes pass except U+FEFF. A single byte fails when it is invalid, a control other
// than tab, a backquote or DEL.
bool CanBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    DecodedRune r = DecodeRune(s.substr(i));
    i += r.size;
    if (r.size > 1) {
      if (r.rune == 0xFEFF) return false;
      continue;
    }
    if (r.rune == kRuneError) return false;
    if ((r.rune < ' ' && r.rune != '\t') || r.rune == '`' || r.rune == 0x7F) return false;
  }
  return true;
}

}  // namespace zr::platform::gofmt
