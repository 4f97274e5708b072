#pragma once
// Where the log's line writer sends its bytes: standard error, the rotating file or syslog.
#include <cstddef>
#include <string_view>

#include "platform/error.h"

namespace zr::log {

class Destination {
 public:
  virtual ~Destination() = default;
  // Writes all of bytes, or returns the error that stopped it.
  virtual Result<std::size_t> Write(std::string_view bytes) = 0;
};

// Standard error, written with write(2) as it stands (captured into a log file or not).
class StderrDestination : public Destination {
 public:
  Result<std::size_t> Write(std::string_view bytes) override;
};

}  // namespace zr::log
