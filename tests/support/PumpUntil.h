#pragma once
// Serves the calling thread's run loop (the scanner stack's platform layer) in 10 ms slices
// until done() holds, at most ms; whether it holds. For areas that link plat.
#include "platform/foundation/runLoop.h"

#include <chrono>
#include <functional>

namespace vexil::test {

inline bool pumpUntil(const std::function<bool()>& done, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done() && std::chrono::steady_clock::now() < end)
        plat::RunLoop::current().runFor(0.01);
    return done();
}

} // namespace vexil::test
