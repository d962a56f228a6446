#pragma once
// A host's call that ends a running capture, timed while a second host thread polls the device status
// every 2 ms, as a host's status display does. The C interface serialises its exports, so a poll that
// comes during the call waits for it.
//
//   const vexil::test::CaptureEnd e = vexil::test::endCapture([] { return VEXIL_exit(); });
//   EXPECT_LT(e.tookMs, 100);
//   EXPECT_LT(e.worstPollMs, 100);
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "core/Vexil.h"
#include "support/Elapsed.h"

namespace vexil::test {

struct CaptureEnd {
    short rc = 0;
    long tookMs = 0;      // the ending call
    long worstPollMs = 0; // the slowest status poll meanwhile
    int polls = 0;        // polls before, during and after the call
};

inline CaptureEnd endCapture(const std::function<short()>& end)
{
    using Clock = std::chrono::steady_clock;
    std::atomic<bool> stop{false};
    std::atomic<long> worstMs{0};
    std::atomic<int> polls{0};
    std::thread poller([&] {
        while (!stop) {
            const auto t0 = Clock::now();
            short p = 0;
            VEXIL_get_device_status(&p);
            worstMs = std::max(worstMs.load(), msSince(t0));
            ++polls;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    CaptureEnd e;
    const auto t0 = Clock::now();
    e.rc = end();
    e.tookMs = msSince(t0);
    // A few polls after the end as well, however busy the machine.
    const int before = polls;
    const auto t1 = Clock::now();
    while ((polls < std::max(6, before + 3) || msSince(t1) < 20) && msSince(t1) < 2000)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    stop = true;
    poller.join();
    e.worstPollMs = worstMs;
    e.polls = polls;
    return e;
}

} // namespace vexil::test
