/*
 * Drives WorkerGroup with real threads and checks which indexes end up done, failed or cancelled.
 * A TestWorker is handed over as the seed; the group makes its workers through createCopy, and
 * their doWork records the start in the shared Jobs before calling the job a test has installed.
 * Gate and the bounded waits let a test hold jobs at a known point without hanging for ever. The
 * job must be set before the first process() call, and the result lists are read after join(),
 * when no worker is running.
 */
#include "preprc2/workerGroup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/VhException.h"
#include "core/env.h"
#include "support/LogCapture.h"

using namespace vexil::preprc2;
using vexil::Sptr;

namespace {

using Clock = std::chrono::steady_clock;

// What every copy of a test worker shares: the job and a record of the starts.
struct Jobs {
    std::function<void(GenericWorker&)> job = [](GenericWorker&) {};
    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by mutex, like copies, while workers run. Tests read both without the lock once
    // join() has returned.
    std::vector<std::pair<int, int>> starts; // (stackIdx, threadId)
    int copies = 0;

    void started(int idx, int tid)
    {
        std::lock_guard<std::mutex> lock(mutex);
        starts.emplace_back(idx, tid);
        changed.notify_all();
    }
    // Bounded wait for n starts.
    bool waitStarts(std::size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return starts.size() >= n; });
    }
};

class TestWorker : public GenericWorker {
public:
    TestWorker(int tid, int idx, WorkerStatusListener& l, Jobs& jobs) : GenericWorker(tid, idx, l), m_jobs(jobs) {}
    // Joins here, not just in a base class: the thread calls doWork and uses m_jobs, which belong
    // to this class and are gone once its destructor has finished.
    ~TestWorker() override { join(); }

    Sptr<Worker> createCopy(int tid, int idx, WorkerStatusListener& l) override
    {
        {
            std::lock_guard<std::mutex> lock(m_jobs.mutex);
            ++m_jobs.copies;
        }
        return Sptr<Worker>(new TestWorker(tid, idx, l, m_jobs));
    }
    void doWork() override
    {
        // Recorded before the job runs, so waitStarts() can return while the job is still blocked
        // in a gate.
        m_jobs.started(stackIdx, threadId);
        m_jobs.job(*this);
    }

private:
    // A reference shared by all copies, so the Jobs object has to outlive the workers. As a
    // fixture member it outlives the group, which is local to the test body.
    Jobs& m_jobs;
};

// A gate the jobs wait at until the test opens it, one pass at a time.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    int passes = 0;

    void pass()
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait_for(lock, std::chrono::seconds(5), [&] { return passes > 0; });
        --passes;
    }
    void open(int n)
    {
        std::lock_guard<std::mutex> lock(mutex);
        passes += n;
        cv.notify_all();
    }
};

struct Cpu : CpuConfig {
    Cpu(int m, int c) : max(m), cores(c) {}
    int getThreadsMaxCount() const override { return max; }
    int getCpuCoreCount() const override { return cores; }
    int max;
    int cores;
};

class WorkerGroupTest : public vexil::test::EnvTempDirTest {
protected:
    void SetUp() override
    {
        EnvTempDirTest::SetUp();
        loadVexilIni("");
    }
    void seed(WorkerGroup& g, int limit)
    {
        // The seed serves as the pattern for createCopy and doesn't process indexes itself, which
        // is why two threads show up as two copies.
        g.setWorkerSeed(new TestWorker(0, 0, g, jobs));
        g.loadConfig(Cpu(limit, 1));
    }
    Jobs jobs;
};

} // namespace

TEST(WorkerGroupConfig, LimitsAndTexts)
{
    // A positive configured maximum wins even over fewer cores: 3 with 1 core stays 3. With 0 the
    // core count decides, and 0 or -1 cores still give one worker.
    struct Case {
        int max, cores, limit;
    } cases[] = {{0, 8, 8}, {0, 1, 1}, {0, 0, 1}, {0, -1, 1}, {3, 8, 3}, {3, 1, 3}};
    for (const Case& c : cases) {
        WorkerGroup g;
        EXPECT_EQ(g.getWorkerMaxCount(), 0);
        g.loadConfig(Cpu(c.max, c.cores));
        EXPECT_EQ(g.getWorkerMaxCount(), c.limit) << c.max << "/" << c.cores;
        g.setSingleThreadMode();
        EXPECT_EQ(g.getWorkerMaxCount(), 1);
    }
    EXPECT_EQ(Cpu(0, 8).toStr(), "threadsMaxCount: 0, cpuCoreCount: 8");
    // This machine's cores (-1 when unknown) give at least one worker.
    const int cores = vexil::Env::getSysInfo().cpuCount;
    WorkerGroup machine;
    machine.loadConfig(Cpu(0, cores));
    EXPECT_EQ(machine.getWorkerMaxCount(), cores > 1 ? cores : 1);
    WorkerGroup g;
    g.loadConfig(Cpu(5, 2));
    EXPECT_EQ(g.printConfig(), "Preprocessing: max threads: 5");
    EXPECT_THROW(g.process(0), vexil::VhException); // no seed
}

TEST(WorkerGroupConfig, ProcessingTimeReport)
{
    // Times are fed in directly, without workers, and come out sorted. From three values on, two
    // ranges follow: the full one and an inner one, which for six values drops two at each end and
    // leaves 3 and 4.
    struct Case {
        std::vector<int> times;
        const char* text;
    } cases[] = {
        {{}, "Frames processed (ms): "},
        {{7, 5}, "Frames processed (ms): 5, 7"},
        {{40, 10, 30}, "Frames processed (ms): 10, 30, 40[0, 2]= 10,40 ms. [0,2]=10,40 ms."},
        {{6, 1, 5, 2, 4, 3}, "Frames processed (ms): 1, 2, 3, 4, 5, 6[0, 5]= 1,6 ms. [2,3]=3,4 ms."},
    };
    for (const Case& c : cases) {
        WorkerGroup g;
        for (std::size_t i = 0; i < c.times.size(); ++i)
            g.signalIsDoneAndGetNextIndex(static_cast<int>(i), c.times[i]);
        EXPECT_EQ(g.printPrcTimes(), c.text);
    }
}

TEST_F(WorkerGroupTest, QueuedIndexesGoToTheFirstFreeWorkerInOrder)
{
    Gate gate;
    jobs.job = [&gate](GenericWorker&) { gate.pass(); };
    WorkerGroup g;
    seed(g, 2);
    for (int i = 0; i < 5; ++i)
        g.process(i);
    ASSERT_TRUE(jobs.waitStarts(2));
    EXPECT_EQ(g.getWorkerCount(), 2);
    {
        std::lock_guard<std::mutex> lock(jobs.mutex);
        std::vector<std::pair<int, int>> first = jobs.starts;
        // Sorted because the two threads may record their starts in either order.
        std::sort(first.begin(), first.end());
        EXPECT_EQ(first, (std::vector<std::pair<int, int>>{{0, 0}, {1, 1}}));
    }
    // One pass lets one job finish, and its thread takes the next queued index. Waiting for that
    // start before opening again makes the order of 2, 3 and 4 predictable.
    for (std::size_t n = 3; n <= 5; ++n) {
        gate.open(1);
        ASSERT_TRUE(jobs.waitStarts(n));
    }
    // Three passes are used up and five jobs have started, so two are still waiting. Without these
    // passes join() would sit until the gate's wait runs out.
    gate.open(2);
    g.join();

    EXPECT_EQ(jobs.copies, 2); // the queued indexes ran on the two threads
    std::vector<int> order;
    for (const auto& s : jobs.starts)
        order.push_back(s.first);
    EXPECT_EQ(std::vector<int>(order.begin() + 2, order.end()), (std::vector<int>{2, 3, 4}));
    std::vector<int> done = g.getDoneIndexes();
    std::sort(done.begin(), done.end());
    EXPECT_EQ(done, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(g.getWorkerCount(), 0);
    EXPECT_TRUE(g.getFailedIndexes().empty());

    std::string logs;
    g.printWorkerLogsTo(logs);
    EXPECT_NE(logs.find("Printing all preprocessing logs from 2 threads."), std::string::npos);
    EXPECT_LT(logs.find("Printing all"), logs.find("StackIdx: 0 ThreadId: 0: Started execute."));
    EXPECT_NE(logs.find(": Bye.\n^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^"), std::string::npos);
    EXPECT_NE(logs.find(": Popped from from queue: "), std::string::npos);
}

TEST_F(WorkerGroupTest, AThrowingJobIsReportedFailedAndTheQueueGoesOn)
{
    vexil::test::LogCapture cap(dir());
    // Index 1 throws a standard exception and index 2 a plain int, which covers both ways of
    // catching. Indexes 0 and 3 show that the same thread goes on after a failure.
    jobs.job = [](GenericWorker& w) {
        if (w.getStackIdx() == 1)
            throw std::runtime_error("boom");
        if (w.getStackIdx() == 2)
            throw 42;
    };
    WorkerGroup g;
    seed(g, 1); // a single thread: the failure must not end the processing of the queue
    for (int i = 0; i < 4; ++i)
        g.process(i);
    g.join();
    EXPECT_EQ(g.getDoneIndexes(), (std::vector<int>{0, 3}));
    EXPECT_EQ(g.getFailedIndexes(), (std::vector<int>{1, 2}));
    EXPECT_EQ(g.getWorkerCount(), 0);
    EXPECT_TRUE(cap.contains("FATAL"));
    EXPECT_TRUE(cap.contains("Thread[0] throw exception: boom."));
    EXPECT_TRUE(cap.contains("Thread[0] throw exception."));
    // Failed jobs have no processing time.
    const std::string times = g.printPrcTimes();
    // One comma separates two times, those of indexes 0 and 3.
    EXPECT_EQ(std::count(times.begin(), times.end(), ','), 1) << times;
}

TEST_F(WorkerGroupTest, StopDropsTheQueueAndEndsRunningJobsAtTheirNextCheck)
{
    jobs.job = [](GenericWorker& w) {
        const auto until = Clock::now() + std::chrono::seconds(5);
        while (!w.isStopRequested() && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // WorkCancelled puts the index in the cancelled list instead of the failed one. A job that
        // merely ran out of time returns normally and would count as done, failing the test.
        if (w.isStopRequested())
            throw WorkCancelled();
    };
    WorkerGroup g;
    seed(g, 2);
    for (int i = 0; i < 5; ++i)
        g.process(i);
    ASSERT_TRUE(jobs.waitStarts(2));
    const auto t0 = Clock::now();
    g.requestStop();
    // Handed in after the stop: it must not start, yet has to appear among the cancelled indexes
    // like the queued 2, 3 and 4.
    g.process(5);
    g.join();
    // Each job looks every millisecond; the bound only keeps a loaded machine from failing the test.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
    std::vector<int> cancelled = g.getCancelledIndexes();
    std::sort(cancelled.begin(), cancelled.end());
    EXPECT_EQ(cancelled, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(g.getDoneIndexes().empty());
    EXPECT_TRUE(g.getFailedIndexes().empty());
    EXPECT_EQ(jobs.starts.size(), 2u);
}

TEST_F(WorkerGroupTest, IndexesHandedInFromSeveralThreadsAreEachProcessedOnce)
{
    WorkerGroup g;
    seed(g, 3);
    std::thread a([&g] {
        for (int i = 0; i < 100; i += 2)
            g.process(i);
    });
    std::thread b([&g] {
        for (int i = 1; i < 100; i += 2)
            g.process(i);
    });
    // Both feeding threads must finish before the group is joined, so that no index arrives while
    // it is winding down.
    a.join();
    b.join();
    g.join();
    std::vector<int> done = g.getDoneIndexes();
    std::sort(done.begin(), done.end());
    ASSERT_EQ(done.size(), 100u);
    // With exactly 100 entries, finding i at position i of the sorted list rules out both a lost
    // and a repeated index.
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(done[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(g.getWorkerCount(), 0);
}

TEST_F(WorkerGroupTest, RunTwiceThrows)
{
    WorkerGroup g;
    // Declared after the group, so it is destroyed, and its thread joined, while its listener
    // still exists.
    TestWorker w(0, 7, g, jobs);
    w.run();
    try {
        // The thread counts as present until it is joined, so this throws even if the first job
        // has already ended. The first run is unaffected and still reports index 7.
        w.run();
        FAIL() << "second run accepted";
    } catch (const vexil::VhException& e) {
        EXPECT_NE(std::string(e.what()).find("Run called while thread non-null."), std::string::npos);
    }
    w.join();
    EXPECT_EQ(g.getDoneIndexes(), (std::vector<int>{7}));
}
