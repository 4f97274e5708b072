#pragma once
// Entering the joined network namespace on the current thread. Until host discovery joins one,
// the agent stays in its own namespace and there is nothing to enter or release.
#include <functional>

namespace zr::agents::sys::ps {

// Enters the joined namespace on the calling thread; the returned function releases it.
std::function<void()> SetDefaultNetNamespace();

}  // namespace zr::agents::sys::ps
