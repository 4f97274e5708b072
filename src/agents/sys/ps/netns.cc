#include "agents/sys/ps/netns.h"

namespace zr::agents::sys::ps {

std::function<void()> SetDefaultNetNamespace() {
  return [] {};
}

}  // namespace zr::agents::sys::ps
