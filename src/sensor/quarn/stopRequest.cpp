/*
 * Polls the boost interruption flag of the calling thread between short sleeps, so that a pause
 * can end early without an exception.
 */
#include "sensor/quarn/stopRequest.h"

#include <boost/thread/thread.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

namespace vexil::sensor::quarn {

bool isStopRequested() { return boost::this_thread::interruption_requested(); }

bool pauseUnlessStopped(int ms)
{
    using Clock = std::chrono::steady_clock;
    // A negative ms counts as 0; the loop still looks at the stop request once before it reports a
    // full pause.
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(std::max(ms, 0));
    for (;;) {
        if (isStopRequested())
            return false;
        const Clock::time_point now = Clock::now();
        if (now >= end)
            return true;
        // std::this_thread::sleep_for is no interruption point, unlike boost's sleeps.
        std::this_thread::sleep_for(std::min<Clock::duration>(end - now, std::chrono::milliseconds(STOP_POLL_MS)));
    }
}

} // namespace vexil::sensor::quarn
