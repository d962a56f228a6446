#pragma once
// Test-only control of the regular-file opener. Not part of the exported interface.
#include <functional>

namespace vexil::utils::seam {

// Called with the path each time openRegularFd has found a regular file there, before the descriptor is
// handed on: a test puts something else in the file's place at that moment. An empty hook: nothing.
void setAfterRegularCheck(std::function<void(const char* path)> hook);

} // namespace vexil::utils::seam
