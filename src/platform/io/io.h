#pragma once
// The one end-of-data error value shared by readers that run out of input (Go's io.EOF): callers
// compare against it with IsEndOfData.
#include "platform/error.h"

namespace zr::platform::io {

inline const Error& EndOfData() {
  static const Error eof("EOF");
  return eof;
}

inline bool IsEndOfData(const Error& e) { return e == EndOfData(); }

}  // namespace zr::platform::io
