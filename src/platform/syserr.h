#pragma once
// The text of a system error number as Go prints it: the C library's message with a lower-case
// first letter ("no such file or directory").
#include <cctype>
#include <cstring>
#include <string>

namespace zr {

inline std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  std::string s = strerror_r(errnum, buf, sizeof buf);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace zr
