#pragma once
// Milliseconds on the steady clock since t0: the bound on how long a call or a wait took.
#include <chrono>

namespace vexil::test {

// The bound of a stop (from the request to the thread's end, or the call that ends a capture) in a test
// that must pass beside a fully loaded machine: a stop that takes a few milliseconds on a quiet machine
// can wait hundreds for a core when every one is busy. What the stop must not wait for (a device's
// pause or reply limit) is made several times longer in such a test, so that the bound still tells a
// stop that waited for it.
constexpr long kStopBoundMs = 1000;

inline long msSince(std::chrono::steady_clock::time_point t0)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

} // namespace vexil::test
