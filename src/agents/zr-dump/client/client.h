#pragma once
// Start-up checks of the capture helper program (zr-dump), which the agent runs when it may not
// capture packets itself.
#include <string>

#include "platform/error.h"

namespace zr::agents::zr_dump::client {

// The helper must be a regular file owned by root or by the agent's effective user. Strict: its
// permission bits are exactly r-x------. Lenient: nothing beyond rwxr-xr-- (no write for group
// or others, no execute for others).
Status CheckExePermissions(const std::string& path, bool strict);

// The nine permission characters of a mode ("rwxr-x--x").
std::string PermissionText(unsigned mode);

}  // namespace zr::agents::zr_dump::client
