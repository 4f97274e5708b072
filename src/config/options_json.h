#pragma once
// Reading a configuration file: one JSON object whose keys are option names. Each value becomes
// the text handed to its option: strings unchanged; true/false; whole numbers as their exact
// decimal digits (never exponent form, never rounded through a double); other numbers as a
// decimal text that reads back to the same double; arrays and objects as their compact JSON.
#include <map>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace zr::config {

// Never throws: bad bytes give the JSON reader's error. A later duplicate key wins.
Result<std::map<std::string, std::string>> DecodeOptionsJSON(std::string_view bytes);

}  // namespace zr::config
