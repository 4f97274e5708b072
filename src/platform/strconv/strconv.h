#pragma once
// Number and boolean texts read the way Go's strconv reads them, so option values written for the
// Go tools of the fleet mean the same here: base prefixes (0x, 0o, 0b, leading 0), digit-separating
// underscores, hexadecimal floats, inf/nan spellings and exact range limits.
#include <cstdint>
#include <string_view>

#include "platform/error.h"

namespace zr::platform::strconv {

// Why a text was refused: it is not a number of the asked form, or it is one that does not fit.
enum class NumError { kSyntax, kRange };

template <class T>
using NumResult = zr::expected<T, NumError>;

// base 0 takes the base from the prefix; otherwise 2..36. bits is 1..64.
NumResult<uint64_t> ParseUint(std::string_view s, int base, int bits);
NumResult<int64_t> ParseInt(std::string_view s, int base, int bits);
// A 64-bit float, correctly rounded. Overflow is a range error; underflow quietly gives zero.
NumResult<double> ParseFloat(std::string_view s);
// 1 t T TRUE true True / 0 f F FALSE false False.
NumResult<bool> ParseBool(std::string_view s);

}  // namespace zr::platform::strconv
