/*
 * Exercises run loops with real time: timers, work handed over from other threads, pipe
 * descriptors and stopping. Timers go to the loop of the thread that schedules them, and that
 * thread then has to run its loop in a matching mode for them to fire. Workers hand results back
 * through atomics, or through plain locals read after join(). The time limits are wide, so a slow
 * machine should not fail them.
 */
#include "platform/foundation/runLoop.h"
#include "platform/foundation/timer.h"

#include "support/PlatTestEnv.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace plat {
namespace {

using Clock = std::chrono::steady_clock;

// The steady clock does not jump when the system time is set, so the result is never negative.
double msSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

TEST(RunLoop, RepeatingAndOneShotTimers)
{
    int ticks = 0, once = 0;
    auto repeating = Timer::scheduled(0.01, true, [&](Timer& t) {
        // Invalidates the timer from inside its own callback. The 0.2 s run has room for about
        // twenty ticks of 10 ms, so a count of exactly 3 shows that the call took effect.
        if (++ticks == 3)
            t.invalidate();
    });
    auto single = Timer::scheduled(0.01, false, [&](Timer&) { ++once; });
    RunLoop::current().runFor(0.2);
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(once, 1);
    EXPECT_FALSE(repeating->isValid());
    EXPECT_FALSE(single->isValid());
}

TEST(RunLoop, DefaultModeTimerWaitsOutAModalRun)
{
    int normal = 0, common = 0;
    auto a = Timer::scheduled(0.01, false, [&](Timer&) { ++normal; }, Mode::Default);
    auto b = Timer::scheduled(0.01, false, [&](Timer&) { ++common; }, Mode::Common);
    // Both timers fall due after 10 ms, well within this run, so only their modes decide which one
    // fires.
    RunLoop::current().runFor(0.08, Mode::ModalPanel);
    EXPECT_EQ(normal, 0);
    EXPECT_EQ(common, 1);
    // The missed timer fires once the loop is back in its mode.
    RunLoop::current().runFor(0.05, Mode::Default);
    EXPECT_EQ(normal, 1);
}

TEST(RunLoop, PostAndPerformOnMainFromAWorker)
{
    ASSERT_TRUE(RunLoop::isMainThread());
    std::atomic<bool> ranOnMain{false}, workerDone{false};
    std::thread worker([&] {
        RunLoop::performOnMain([&] { ranOnMain = RunLoop::isMainThread(); }, true);
        workerDone = true;
        // Ends the 2 s run early. Without it the loop would run its full time and the 1500 ms
        // limit below would fail.
        RunLoop::main().stop();
    });
    const auto t0 = Clock::now();
    RunLoop::current().runFor(2.0);
    worker.join();
    EXPECT_TRUE(ranOnMain);
    EXPECT_TRUE(workerDone);
    EXPECT_LT(msSince(t0), 1500.0);
}

TEST(RunLoop, TopLevelWorkWaitsOutTheMainLoopsSlices)
{
    // Work from a worker that must not run inside a slice (it would end what the slice's
    // caller still uses) runs once the slices are over, and the worker waits for it.
    std::atomic<bool> posting{false}, inSlice{false}, ranInSlice{false}, ran{false};
    std::thread worker([&] {
        // Raised just before the request. The main thread runs slices until it sees this, then ten
        // more, so the request has time to arrive while slices are still in use.
        posting = true;
        RunLoop::performOnMainAtTopLevel([&] {
            ranInSlice = inSlice.load();
            ran = true;
        });
        RunLoop::main().stop();
    });
    inSlice = true;
    const auto start = Clock::now();
    while (!posting && msSince(start) < 2000)
        RunLoop::current().runFor(0.01);
    for (int i = 0; i < 10; ++i)
        RunLoop::current().runFor(0.01); // as a poll waiting for its transfer does
    inSlice = false;
    EXPECT_FALSE(ran.load());
    RunLoop::current().run(); // the top level: the work runs, and the worker stops this run
    worker.join();
    EXPECT_TRUE(ran.load());
    EXPECT_FALSE(ranInSlice.load());
}

TEST(RunLoop, WorkerLoopWithoutSourcesReturnsAtOnceAndServesDescriptors)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    double idleMs = -1;
    // Each result starts as a value the test does not expect, so a run that never assigns it fails
    // the checks.
    RunLoop::RunResult idle = RunLoop::RunResult::TimedOut, withFd = RunLoop::RunResult::Finished;
    std::string got;
    std::thread worker([&] {
        RunLoop& loop = RunLoop::current();
        auto t0 = Clock::now();
        idle = loop.runFor(1.0);
        idleMs = msSince(t0);
        const int id = loop.addFd(fds[0], RunLoop::FdRead, [&](int fd, unsigned) {
            char c[8];
            const ssize_t n = ::read(fd, c, sizeof c);
            // read() returns -1 on failure, which as a size_t would be a huge length, so anything
            // but a positive count appends nothing.
            got.append(c, size_t(n > 0 ? n : 0));
        });
        withFd = loop.runFor(2.0, Mode::Default, true);
        loop.removeFd(id);
    });
    // Gives the worker time to finish its idle run and add the descriptor. If it is later than
    // that, the byte waits in the pipe and is still read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    worker.join();
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(idle, RunLoop::RunResult::Finished);
    EXPECT_LT(idleMs, 50.0);
    EXPECT_EQ(withFd, RunLoop::RunResult::HandledSource);
    EXPECT_EQ(got, "x");
}

TEST(RunLoop, StopFromAnotherThreadEndsRun)
{
    // A pending source that first fires after 10 s, far beyond the limit below, so it cannot be
    // what ends run().
    auto keepAlive = Timer::scheduled(10.0, true, [](Timer&) {});
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        RunLoop::main().stop();
    });
    const auto t0 = Clock::now();
    RunLoop::current().run();
    stopper.join();
    keepAlive->invalidate();
    EXPECT_LT(msSince(t0), 1000.0);
}

TEST(RunLoop, InvalidateFromAnotherThreadStopsCalls)
{
    std::atomic<int> ticks{0};
    auto t = Timer::scheduled(0.005, true, [&](Timer&) { ++ticks; });
    RunLoop::current().runFor(0.03);
    std::thread other([&] { t->invalidate(); });
    other.join();
    // Taken after join(), when the invalidation is complete. The next run lasts ten intervals of 5
    // ms, so a timer still alive would raise the count.
    const int before = ticks;
    RunLoop::current().runFor(0.05);
    EXPECT_GT(before, 0);
    EXPECT_EQ(ticks, before);
}

} // namespace
} // namespace plat
