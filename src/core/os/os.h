#pragma once
// Small file-system helpers with Go-style error texts.
#include <string>

#include "platform/error.h"

namespace zr::core::os {

// The error of a failed system call on a path: "<op> <path>: <reason>", the reason in lower case
// as Go prints it ("readlink /x: no such file or directory").
Error PathError(const std::string& op, const std::string& path, int errnum);

// The target of the symbolic link at path.
Result<std::string> Readlink(const std::string& path);

}  // namespace zr::core::os
