#pragma once
// Small system facilities: whether this process may open live captures, and the kernel release.
#include <cstdint>
#include <string>

#include "platform/error.h"

namespace zr::agents::sys {

// Mode 0: always. Other modes: when running as root; mode 2 also when the effective capability
// set holds CAP_NET_RAW.
bool CurrentProcessHasPrivileges(uint8_t mode);

// The contents of /proc/sys/kernel/osrelease up to the first newline.
Result<std::string> GetOsRelease();

namespace detail {
// The same with the effective user id and the files given (for tests).
bool HasPrivileges(uint8_t mode, unsigned euid, const std::string& statusPath);
Result<std::string> ReadRelease(const std::string& path);
}  // namespace detail

}  // namespace zr::agents::sys
