#pragma once
// Go's strconv texts: float formatting, quoting, and the UTF-8 rules they rest on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zr::platform::gofmt {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;
  size_t size;  // bytes consumed; 1 with kRuneError for an invalid or truncated sequence
};
// Go's utf8.DecodeRuneInString; s must not be empty.
DecodedRune DecodeRune(std::string_view s);
size_t RuneCount(std::string_view s);
void AppendRune(std::string& out, char32_t r);  // invalid runes become U+FFFD
bool ValidRune(char32_t r);
// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and ASCII space.
bool IsPrint(char32_t r);

// Go's strconv.FormatFloat: fmt is one of 'e' 'E' 'f' 'F' 'g' 'G' 'x' 'X' 'b'; prec < 0 means the fewest digits
// that read back to the same value; bits is 32 or 64.
std::string FormatFloat(double f, char fmt, int prec, int bits);
void AppendFloat(std::string& out, double f, char fmt, int prec, int bits);

// Go's strconv.Quote / QuoteToASCII / QuoteRune / QuoteRuneToASCII / CanBackquote.
std::string Quote(std::string_view s);
std::string QuoteToASCII(std::string_view s);
std::string QuoteRune(char32_t r);
void AppendQuote(std::string& out, std::string_view s, bool ascii_only);
void AppendQuoteRune(std::string& out, char32_t r, bool ascii_only);
bool CanBackquote(std::string_view s);

}  // namespace zr::platform::gofmt
