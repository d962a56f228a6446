// The layer-stack systems' fixed waits, shortened by tests through the seam.
#include <mutex>

#include "session/recohovland/recoHovlandTestSeam.h"

namespace vexil::session::recohovland::seam {

namespace {

// A function-local static is built on first use, so a setter called during another file's static
// initialisation still finds a constructed mutex.
std::mutex& timingMutex()
{
    static std::mutex m;
    return m;
}

// Hands out a bare reference, so the caller must hold timingMutex for as long as it uses it.
GrabTiming& grabTiming()
{
    static GrabTiming t;
    return t;
}

DemoTiming& demoTiming()
{
    static DemoTiming t;
    return t;
}

} // namespace

void setGrabTiming(const GrabTiming& t)
{
    std::lock_guard<std::mutex> lock(timingMutex());
    grabTiming() = t;
}

void resetGrabTiming() { setGrabTiming(GrabTiming()); }

// Returns a copy made under the lock, so the fields belong to one setting even if a setter runs
// right after.
GrabTiming currentGrabTiming()
{
    std::lock_guard<std::mutex> lock(timingMutex());
    return grabTiming();
}

void setDemoTiming(const DemoTiming& t)
{
    std::lock_guard<std::mutex> lock(timingMutex());
    demoTiming() = t;
}

void resetDemoTiming() { setDemoTiming(DemoTiming()); }

DemoTiming currentDemoTiming()
{
    std::lock_guard<std::mutex> lock(timingMutex());
    return demoTiming();
}

} // namespace vexil::session::recohovland::seam
