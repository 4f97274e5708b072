#pragma once
// Whether this process runs as the child of a supervisor, which then keeps the single instance
// itself: the environment variable __ZR_SUPERVISOR set to a non-empty text.
namespace zr::agents::options {

inline constexpr const char* kSupervisorVariable = "__ZR_SUPERVISOR";

// Read from the environment on every call; the first call writes the DEBUG line
// "IsSupervisorChild %v".
bool IsSupervisorChild();

}  // namespace zr::agents::options
