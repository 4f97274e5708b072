#pragma once
// Byte classes of the digester. Each is a 256-entry table so that the hot loop tests a class with
// one load. Bytes from 0x80 up belong to no class but the blank class, which holds 0xA0.
#include <array>
#include <cstdint>
#include <string_view>

namespace zr::core::digest {

namespace classes_detail {
constexpr std::array<bool, 256> Make(bool (*pred)(unsigned)) {
  std::array<bool, 256> t{};
  for (unsigned b = 0; b < 256; ++b) t[b] = pred(b);
  return t;
}
constexpr bool Digit(unsigned b) { return b >= '0' && b <= '9'; }
constexpr bool Upper(unsigned b) { return b >= 'A' && b <= 'Z'; }
constexpr bool Lower(unsigned b) { return b >= 'a' && b <= 'z'; }
constexpr bool AtoF(unsigned b) { return (b >= 'A' && b <= 'F') || (b >= 'a' && b <= 'f'); }
constexpr bool Ws(unsigned b) { return b <= 0x20 || b == 0xA0; }
constexpr bool Word(unsigned b) { return Digit(b) || Upper(b) || Lower(b) || b == '_'; }
constexpr bool ValueTerminator(unsigned b) {
  return Word(b) || b == '"' || b == '#' || b == '%' || b == '*' || b == '+' || b == '-' || b == '/' || b == ';' ||
         b == '<' || b == '=' || b == '>' || b == '`';
}
}  // namespace classes_detail

inline constexpr std::array<bool, 256> kAlphanumeric = classes_detail::Make(
    [](unsigned b) { return classes_detail::Digit(b) || classes_detail::Upper(b) || classes_detail::Lower(b); });
inline constexpr std::array<bool, 256> kAtoF = classes_detail::Make(classes_detail::AtoF);
inline constexpr std::array<bool, 256> kChar =
    classes_detail::Make([](unsigned b) { return classes_detail::Upper(b) || classes_detail::Lower(b); });
inline constexpr std::array<bool, 256> kDigit = classes_detail::Make(classes_detail::Digit);
inline constexpr std::array<bool, 256> kHex =
    classes_detail::Make([](unsigned b) { return classes_detail::Digit(b) || classes_detail::AtoF(b); });
inline constexpr std::array<bool, 256> kHighChar = classes_detail::Make(classes_detail::Upper);
inline constexpr std::array<bool, 256> kLowChar = classes_detail::Make(classes_detail::Lower);
inline constexpr std::array<bool, 256> kSign = classes_detail::Make([](unsigned b) { return b == '+' || b == '-'; });
inline constexpr std::array<bool, 256> kValueTerminator = classes_detail::Make(classes_detail::ValueTerminator);
inline constexpr std::array<bool, 256> kWS = classes_detail::Make(classes_detail::Ws);
inline constexpr std::array<bool, 256> kWord = classes_detail::Make(classes_detail::Word);
// A byte after a run of digits that makes it more than a plain number: a word byte or a ".".
inline constexpr std::array<bool, 256> kNumberGoesOn =
    classes_detail::Make([](unsigned b) { return classes_detail::Word(b) || b == '.'; });

inline bool isAlphanumeric(uint8_t b) { return kAlphanumeric[b]; }
inline bool isAtoFByte(uint8_t b) { return kAtoF[b]; }
inline bool isCharByte(uint8_t b) { return kChar[b]; }
inline bool isDigitByte(uint8_t b) { return kDigit[b]; }
inline bool isHexByte(uint8_t b) { return kHex[b]; }
inline bool isHighCharByte(uint8_t b) { return kHighChar[b]; }
inline bool isLowCharByte(uint8_t b) { return kLowChar[b]; }
inline bool isSignByte(uint8_t b) { return kSign[b]; }
inline bool isValueTerminator(uint8_t b) { return kValueTerminator[b]; }
inline bool isWS(uint8_t b) { return kWS[b]; }
inline bool isWordByte(uint8_t b) { return kWord[b]; }
inline bool numberGoesOn(uint8_t b) { return kNumberGoesOn[b]; }

// The operators around which the digest drops blanks.
inline bool isValueOperator(uint8_t b) {
  return b == '=' || b == '>' || b == '<' || b == '+' || b == '-' || b == '*' || b == '/' || b == '%';
}

// s[0..len(lower)) equals the small-letter text lower, ignoring ASCII case.
inline bool equalsLowerASCII(const uint8_t* s, std::string_view lower) {
  for (size_t i = 0; i < lower.size(); ++i) {
    const uint8_t c = isHighCharByte(s[i]) ? static_cast<uint8_t>(s[i] + 32) : s[i];
    if (c != static_cast<uint8_t>(lower[i])) return false;
  }
  return true;
}

}  // namespace zr::core::digest
