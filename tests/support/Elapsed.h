#pragma once
// Milliseconds on the steady clock since t0: the bound on how long a call or a wait took.
#include <chrono>

namespace vexil::test {

inline long msSince(std::chrono::steady_clock::time_point t0)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

} // namespace vexil::test
